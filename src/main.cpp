#include "tessarin.h"

int main()
{
    return tessarin_main();
}
