/* The API registry on the system bus: the name that owns it, its object and interface, and
 * its one method with the method's signatures. The CGI calls it, the registry serves it, and
 * the tests, the load client and the benchmarks call it or stand in for it. C, so that the C
 * programs among them can use it too. */
#pragma once

#define TESSARIN_BUS_NAME "com.korvel.Tessarin1"
#define TESSARIN_OBJECT_PATH "/com/korvel/Tessarin1"
#define TESSARIN_INTERFACE "com.korvel.Tessarin1"

/* GetApiList(id, version) answers one dictionary of an API's entry keys per API. */
#define TESSARIN_GET_API_LIST "GetApiList"
#define TESSARIN_GET_API_LIST_IN "ss"
#define TESSARIN_GET_API_LIST_OUT "aa{ss}"
