"""The names the endpoint is known by: the registry on the bus, the keys of its entries, and
the CGI's path on the web server."""

BUS_NAME = "com.korvel.Tessarin1"
OBJECT_PATH = "/com/korvel/Tessarin1"
INTERFACE = "com.korvel.Tessarin1"
GET_API_LIST = "GetApiList"
# The keys of each API entry, in the order the registry answers them and the CGI lists them.
ENTRY_KEYS = ("id", "version", "name", "status", "docLink")
URL_PATH = "/api/discovery"
