/*
 * Hands the whole run to tessarin_main and exits with its result.
 */
#include "entry.h"

int main()
{
    return tessarin_main();
}
