/* PCRE2's JIT entry points as PCRE2 defines them when it is built without JIT support, for
 * the CGI linked with the static archives. GRegex hands a pattern to the JIT compiler only
 * when it is compiled with G_REGEX_OPTIMIZE, which the CGI never asks for, so no pattern of
 * ours ever has JIT code and PCRE2 never calls these; but GRegex and PCRE2's interpreter
 * refer to them, and without these definitions the archive's JIT compiler, about a quarter
 * of a megabyte, is linked for nothing. Linked before libpcre2-8.a, they keep its JIT member
 * out; should a newer archive refer to a JIT symbol not defined here, the member comes back
 * and the link fails on the symbols defined twice. */
#include <stddef.h>
#include <stdint.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

int pcre2_jit_compile(pcre2_code *code, uint32_t options)
{
    (void)code;
    (void)options;
    return PCRE2_ERROR_JIT_BADOPTION;
}

int pcre2_jit_match(const pcre2_code *code, PCRE2_SPTR subject, PCRE2_SIZE length,
                    PCRE2_SIZE start_offset, uint32_t options, pcre2_match_data *match_data,
                    pcre2_match_context *match_context)
{
    (void)code;
    (void)subject;
    (void)length;
    (void)start_offset;
    (void)options;
    (void)match_data;
    (void)match_context;
    return PCRE2_ERROR_JIT_BADOPTION;
}

/* PCRE2's internal ones, which its compiler, matcher, pattern_info and config call. */
void _pcre2_jit_free_8(void *executable_jit, void *memctl);
size_t _pcre2_jit_get_size_8(void *executable_jit);
const char *_pcre2_jit_get_target_8(void);
int _pcre2_jit_check_exec_8(void *executable_jit, uint32_t options);

void _pcre2_jit_free_8(void *executable_jit, void *memctl)
{
    (void)executable_jit;
    (void)memctl;
}

size_t _pcre2_jit_get_size_8(void *executable_jit)
{
    (void)executable_jit;
    return 0;
}

const char *_pcre2_jit_get_target_8(void)
{
    return "JIT is not supported";
}

int _pcre2_jit_check_exec_8(void *executable_jit, uint32_t options)
{
    (void)executable_jit;
    (void)options;
    return 0;
}
