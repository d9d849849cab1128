/* The API registry on the system bus: the name that owns it, its object and interfaces, their
 * methods with the methods' signatures, its signal and its own error. The CGI calls it, the
 * registry serves it, publishers register with it, and the tests, the load clients and the
 * benchmarks call it or stand in for it. C, so that the C programs among them can use it too. */
#pragma once

#define TESSARIN_BUS_NAME "com.korvel.Tessarin1"
#define TESSARIN_OBJECT_PATH "/com/korvel/Tessarin1"
#define TESSARIN_INTERFACE "com.korvel.Tessarin1"

/* GetApiList(id, version) answers one dictionary of an API's entry keys per API. */
#define TESSARIN_GET_API_LIST "GetApiList"
#define TESSARIN_GET_API_LIST_IN "ss"
#define TESSARIN_GET_API_LIST_OUT "aa{ss}"
/* Longest id or version, in bytes, that GetApiList takes: the CGI's bound on every string of
 * a request, so that the registry refuses nothing that the CGI lets through. */
#define TESSARIN_MAX_SELECTION_BYTES 1024

/* ApiListChanged(serial): what GetApiList answers may have changed; the serial rises by one
 * with each signal. */
#define TESSARIN_API_LIST_CHANGED "ApiListChanged"
#define TESSARIN_API_LIST_CHANGED_OUT "t"

/* Run-time registration, on the same object. Register(apis) replaces what the calling
 * connection registered before (an empty array withdraws it); Unregister() withdraws it.
 * Registrations last while the connection does. */
#define TESSARIN_REGISTRATION_INTERFACE "com.korvel.Tessarin1.Registration"
#define TESSARIN_REGISTER "Register"
#define TESSARIN_REGISTER_IN "aa{ss}"
#define TESSARIN_UNREGISTER "Unregister"

/* The error of a Register call that names an id and version that a descriptor file or
 * another connection already lists. */
#define TESSARIN_ERROR_CONFLICT "com.korvel.Tessarin1.Error.Conflict"
