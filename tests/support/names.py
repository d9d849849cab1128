"""The names the endpoint is known by: the registry on the bus (its interfaces, methods, signal
and error), the keys of its entries, and the CGI's path on the web server."""

BUS_NAME = "com.korvel.Tessarin1"
OBJECT_PATH = "/com/korvel/Tessarin1"
INTERFACE = "com.korvel.Tessarin1"
GET_API_LIST = "GetApiList"
API_LIST_CHANGED = "ApiListChanged"
REGISTRATION_INTERFACE = "com.korvel.Tessarin1.Registration"
REGISTER = "Register"
UNREGISTER = "Unregister"
ERROR_CONFLICT = "com.korvel.Tessarin1.Error.Conflict"
# The group whose members the shipped policy lets register APIs.
PUBLISH_GROUP = "tessarin-publish"
# The keys of each API entry, in the order the registry answers them and the CGI lists them.
ENTRY_KEYS = ("id", "version", "name", "status", "docLink")
URL_PATH = "/api/discovery"
