// The shared records' rules: their order and how messages name them.
#include "api.h"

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
