/* The floor of a CGI's cost: writes the getSupportedVersions reply that the benchmark's
 * request gets, as a fixed text, and nothing else. The benchmark builds it static, dynamic,
 * and dynamic with the libraries the CGI links (calling none of them); and, with
 * READS_BODY, dynamic and reading its body to the end first, as a CGI must behind Apache's
 * mod_cgid and fcgiwrap, which may cut the response short or answer 502 when it does not. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
#ifdef READS_BODY
    char buffer[4096];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0)
        ;
#endif
    static const char reply[] =
        "Content-Type: application/json;charset=utf8\n"
        "\n"
        "{\"method\": \"getSupportedVersions\", \"data\": {\"apiVersions\": [\"1.1\"]}, "
        "\"context\": \"bench\"}\n";
    return fputs(reply, stdout) < 0 ? 1 : 0;
}
