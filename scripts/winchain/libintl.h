/* A no-op libintl for the Windows dependency chain: the agent ships no translations. */
#ifndef KV_LIBINTL_H
#define KV_LIBINTL_H
#include <locale.h>
#ifndef LC_MESSAGES
/* The C standard does not define LC_MESSAGES, so a locale.h may lack it; one that has it keeps its
   own value. */
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
/* format_arg tells the compiler that the result is a format string like argument 1, so printf
   checks still work through the call. */
char* gettext(const char* msgid) __attribute__((format_arg(1)));
char* dgettext(const char* domain, const char* msgid) __attribute__((format_arg(2)));
char* dcgettext(const char* domain, const char* msgid, int category) __attribute__((format_arg(2)));
/* Either msgid or plural may come back, so both are marked as format strings. */
char* ngettext(const char* msgid, const char* plural, unsigned long n)
    __attribute__((format_arg(1))) __attribute__((format_arg(2)));
/* The leading domain moves both format arguments up by one. */
char* dngettext(const char* domain, const char* msgid, const char* plural, unsigned long n)
    __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char* dcngettext(const char* domain, const char* msgid, const char* plural, unsigned long n, int category)
    __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char* textdomain(const char* domain);
char* bindtextdomain(const char* domain, const char* dir);
char* bind_textdomain_codeset(const char* domain, const char* codeset);
#ifdef __cplusplus
}
#endif
#endif
