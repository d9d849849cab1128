/* The layout of the CGI linked with static libraries (TESSARIN_STATIC_LIBS), added to the
 * linker's own script. The kernel maps the pages around each page that a process touches
 * (fault-around, 64 KiB), so the archives' code and tables that no request runs or reads,
 * lying between what requests do use, made a third of each request's resident memory. They
 * go to sections of their own behind the rest: the code of the archive members that no
 * request runs (found with callgrind over every request path), and GLib's and PCRE2's
 * Unicode tables. A member named here that a request does run only costs its pages; a
 * member missing here only costs memory; neither changes what the program does. */
SECTIONS
{
  .text.unused : {
    *libglib-2.0.a:gbytes.c.o(.text .text.*)
    *libglib-2.0.a:gcharset.c.o(.text .text.*)
    *libglib-2.0.a:gconvert.c.o(.text .text.*)
    *libglib-2.0.a:gfileutils.c.o(.text .text.*)
    *libglib-2.0.a:ggettext.c.o(.text .text.*)
    *libglib-2.0.a:ghostutils.c.o(.text .text.*)
    *libglib-2.0.a:giochannel.c.o(.text .text.*)
    *libglib-2.0.a:giounix.c.o(.text .text.*)
    *libglib-2.0.a:glib-unix.c.o(.text .text.*)
    *libglib-2.0.a:glist.c.o(.text .text.*)
    *libglib-2.0.a:gpattern.c.o(.text .text.*)
    *libglib-2.0.a:gqsort.c.o(.text .text.*)
    *libglib-2.0.a:gqueue.c.o(.text .text.*)
    *libglib-2.0.a:grand.c.o(.text .text.*)
    *libglib-2.0.a:grcbox.c.o(.text .text.*)
    *libglib-2.0.a:gshell.c.o(.text .text.*)
    *libglib-2.0.a:gspawn.c.o(.text .text.*)
    *libglib-2.0.a:gtestutils.c.o(.text .text.*)
    *libglib-2.0.a:gtimer.c.o(.text .text.*)
    *libglib-2.0.a:gtranslit.c.o(.text .text.*)
    *libglib-2.0.a:gunidecomp.c.o(.text .text.*)
    *libglib-2.0.a:guniprop.c.o(.text .text.*)
    *libglib-2.0.a:guri.c.o(.text .text.*)
    *libglib-2.0.a:gutf8.c.o(.text .text.*)
    *libglib-2.0.a:gutils.c.o(.text .text.*)
    *libglib-2.0.a:gvariant.c.o(.text .text.*)
    *libglib-2.0.a:gvariant-core.c.o(.text .text.*)
    *libglib-2.0.a:gvariant-serialiser.c.o(.text .text.*)
    *libglib-2.0.a:gvarianttype.c.o(.text .text.*)
    *libglib-2.0.a:gvarianttypeinfo.c.o(.text .text.*)
    *libglib-2.0.a:localcharset.c.o(.text .text.*)
    *libpcre2-8.a:libpcre2_8_la-pcre2_dfa_match.o(.text .text.*)
    *libpcre2-8.a:libpcre2_8_la-pcre2_extuni.o(.text .text.*)
    *libpcre2-8.a:libpcre2_8_la-pcre2_script_run.o(.text .text.*)
    *libpcre2-8.a:libpcre2_8_la-pcre2_substring.o(.text .text.*)
    *libpcre2-8.a:libpcre2_8_la-pcre2_xclass.o(.text .text.*)
  }
}
INSERT AFTER .text;

SECTIONS
{
  .rodata.unicode : {
    *libglib-2.0.a:guniprop.c.o(.rodata .rodata.*)
    *libglib-2.0.a:gunidecomp.c.o(.rodata .rodata.*)
    *libglib-2.0.a:gtranslit.c.o(.rodata .rodata.*)
    *libpcre2-8.a:libpcre2_8_la-pcre2_ucd.o(.rodata .rodata.*)
  }
}
INSERT AFTER .rodata;
