/* A minimal shell for hyperfine, which gives the measured program no standard input of
 * its own and, through a shell, subtracts the shell's start from every run: started as
 * `stdin_shell -c "PROGRAM [ARG...] < FILE"` it runs PROGRAM with FILE as its standard
 * input; `-c ""` does nothing. Built static, so that what hyperfine subtracts is small
 * and steady. Words are split at spaces, and '' is the empty word; nothing else is
 * quoted. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define MAX_WORDS 32

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "-c") != 0) {
        fprintf(stderr, "usage: stdin_shell -c 'PROGRAM [ARG...] < FILE'\n");
        return 2;
    }
    char *words[MAX_WORDS + 1];
    const char *input = NULL;
    int n = 0;
    for (char *word = strtok(argv[2], " "); word; word = strtok(NULL, " ")) {
        if (strcmp(word, "<") == 0) {
            input = strtok(NULL, " ");
            if (!input)
                return 2;
        } else if (n < MAX_WORDS) {
            words[n++] = strcmp(word, "''") == 0 ? "" : word;
        } else {
            return 2;
        }
    }
    if (n == 0)
        return 0;
    words[n] = NULL;
    if (input) {
        int fd = open(input, O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) {
            perror(input);
            return 127;
        }
        close(fd);
    }
    execv(words[0], words);
    perror(words[0]);
    return 127;
}
