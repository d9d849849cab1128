/* The largest request body the CGI takes, in bytes: a larger declared length is refused, and
 * an undeclared body is read no further. C, as the platform's CGI library is. */
#pragma once

#define TESSARIN_MAX_BODY_BYTES 16384
