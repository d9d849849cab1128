// The shared records' rules: their order, how messages name them, and how the bus carries one.
#include "api.h"
#include "api_entries.h"

// Versions compare as numbers, not text, so "1.9" comes before "1.10". The major and minor fields
// must therefore be filled in before sorting.
bool api_less(const Api &a, const Api &b)
{
    int c = a.id.compare(b.id);
    if (c != 0)
        return c < 0;
    if (a.major != b.major)
        return a.major < b.major;
    return a.minor < b.minor;
}

std::string api_label(const std::string &id, const std::string &version)
{
    return "id '" + id + "' version '" + version + "'";
}

std::string position(size_t i)
{
    return "apis[" + std::to_string(i) + "]";
}

int append_api(sd_bus_message *m, const Api &api)
{
    // The 5 is the number of key and value pairs that follow. The compiler does not check it, so
    // it must change with them.
    return sd_bus_message_append(m, "a{ss}", 5, entry_key_id, api.id.c_str(), entry_key_version,
                                 api.version.c_str(), entry_key_name, api.name.c_str(),
                                 entry_key_status, api.status.c_str(), entry_key_doc_link,
                                 api.doc_link.c_str());
}
