// Stand-in for the device's CGI parser library: captures the request body once.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reads the request body from standard input. Returns 0 on success, non-zero when the
// body cannot be captured as CONTENT_LENGTH declares it.
int CGI_save_env(void);

// The captured body as NUL-terminated text, owned by the library until CGI_cleanup.
// The name selects a query field; NULL selects the whole body, the only form we serve.
const char *CGI_get_query(const char *name);

// Releases what CGI_save_env captured.
void CGI_cleanup(void);

#ifdef __cplusplus
}
#endif
