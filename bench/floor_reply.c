/* The floor of a CGI's cost: writes the getSupportedVersions reply that the benchmark's
 * request gets, as a fixed text, and nothing else. The benchmark builds it static, dynamic,
 * and dynamic with the libraries the CGI links (calling none of them). */
#include <stdio.h>

int main(void)
{
    static const char reply[] =
        "Content-Type: application/json;charset=utf8\n"
        "\n"
        "{\"method\": \"getSupportedVersions\", \"data\": {\"apiVersions\": [\"1.1\"]}, "
        "\"context\": \"bench\"}\n";
    return fputs(reply, stdout) < 0 ? 1 : 0;
}
