// The drop-in folders' watches: a change to a descriptor file, or the arrival of a folder that
// did not exist, is passed on; the rest of what inotify tells is not.
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "api_entries.h"
#include "log.h"
#include "watch.h"

namespace
{

constexpr uint32_t folder_events = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;
// A folder that does not exist yet is awaited in its nearest existing ancestor.
constexpr uint32_t ancestor_events =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

int on_inotify(sd_event_source *, const struct inotify_event *event, void *userdata)
{
    const Watch *watch = static_cast<const Watch *>(userdata);
    bool named = event->len > 0 && event->name[0] != '\0';
    if (named && !watch->child.empty() && watch->child != event->name)
        return 0;
    if (named && watch->child.empty() && !is_descriptor_name(event->name))
        return 0;
    watch->watches->changed(watch->watches->userdata);
    return 0;
}

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder to watch for path: path itself when it exists, else its nearest existing
// ancestor, with *child set to the name that leads from there towards path.
std::string watch_target(std::string path, std::string *child)
{
    child->clear();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    while (!is_folder(path)) {
        std::string parent = parent_of(path);
        if (parent == path)
            break;
        *child = path.substr(path.rfind('/') + 1);
        path = std::move(parent);
    }
    return path;
}

} // namespace

void arm_watches(Watches *watches, sd_event *event, const std::vector<std::string> &folders)
{
    std::vector<std::unique_ptr<Watch>> each;
    for (const std::string &folder : folders) {
        auto watch = std::make_unique<Watch>();
        watch->watches = watches;
        std::string target = watch_target(folder, &watch->child);
        int r = sd_event_add_inotify(event, out_ptr(watch->source), target.c_str(),
                                     watch->child.empty() ? folder_events : ancestor_events,
                                     on_inotify, watch.get());
        if (r < 0) {
            log_line(LOG_WARNING, "%s: cannot watch for changes: %s", target.c_str(), strerror(-r));
            continue;
        }
        each.push_back(std::move(watch));
    }
    watches->each = std::move(each);
}
