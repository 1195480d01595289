// What a sandbox run leaves for the test: exit status, system-log lines and
// the files and images it produced.
#include "internal.h"

#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::sandbox {

using namespace detail;

// The work folder is removed unless it is kept; --one-file-system stops rm from descending into
// any other file system still mounted under it.
Result::~Result()
{
    if (!work_.empty() && !keep_)
        RunCommand({"rm", "-rf", "--one-file-system", work_});
}

// Members start default-initialized, so work_ is empty and the assignment removes nothing before
// taking over o's folder.
Result::Result(Result &&o) noexcept { *this = std::move(o); }

Result &Result::operator=(Result &&o) noexcept
{
    if (this != &o) {
        // The folder this object owned is removed before o's folder replaces it.
        if (!work_.empty() && !keep_)
            RunCommand({"rm", "-rf", "--one-file-system", work_});
        setupError_ = std::move(o.setupError_);
        teardownError_ = std::move(o.teardownError_);
        work_ = std::move(o.work_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        exitStatus_ = o.exitStatus_;
        termSignal_ = o.termSignal_;
        installFlag_ = o.installFlag_;
        keep_ = o.keep_;
        recorded_ = o.recorded_;
        log_ = std::move(o.log_);
        images_ = std::move(o.images_);
        // A moved-from string is not guaranteed to be empty; clearing it stops o's destructor from
        // removing the folder this object now owns.
        o.work_.clear();
    }
    return *this;
}

bool Result::LogContains(const std::string &needle, int severity) const
{
    // A negative severity matches lines of any severity; the needle is a plain substring.
    return std::any_of(log_.begin(), log_.end(), [&](const LogLine &l) {
        return (severity < 0 || l.severity == severity) && l.text.find(needle) != std::string::npos;
    });
}

std::string Result::LogDump() const
{
    std::string s;
    for (const auto &l : log_)
        s += FormatLogLine(l);
    return s;
}

std::optional<Result::Image> Result::ImageFor(const std::string &location, std::string *inner) const
{
    auto colon = location.find(':');
    // A "name:path" location not starting with '/' names an image directly: "data:/etc/x" gives
    // image data and inner "/etc/x". Inner is set even when the name is unknown.
    if (colon != std::string::npos && location[0] != '/') {
        auto it = images_.find(location.substr(0, colon));
        *inner = location.substr(colon + 1);
        if (it == images_.end())
            return std::nullopt;
        return it->second;
    }
    for (const auto &[name, img] : images_) {
        // Only image names starting with '/' take part, and they match at a path boundary. With
        // "/volume1", "/volume1/a" gives "/a" and "/volume1" gives "/", while "/volume10/a" does
        // not match.
        if (name[0] == '/' && (location == name || location.rfind(name + "/", 0) == 0)) {
            *inner = location == name ? "/" : location.substr(name.size());
            return img;
        }
    }
    *inner = location;
    return std::nullopt;
}

std::string Result::ImagePath(const std::string &name) const
{
    auto it = images_.find(name);
    // A partition inside a disk image shares the disk's path, so only whole-file images (offset
    // and size both 0) have a path of their own.
    if (it == images_.end() || it->second.offset != 0 || it->second.size != 0)
        return "";
    return it->second.path;
}

// A partition of a disk image is copied out so that debugfs sees a plain
// file system.
std::string Result::ExtractImage(const Image &img) const
{
    if (img.offset == 0 && img.size == 0)
        return img.path;
    // The copy is named by its offset and left for the caller, which unlinks it when it differs
    // from the image path. An empty result means the copy failed.
    std::string out = work_ + "/extract-" + std::to_string(img.offset) + ".img";
    std::string err;
    return CopySlice(img.path, img.offset, img.size, out, &err) ? out : "";
}

namespace {
std::string Quote(const std::string &s) { return "\"" + s + "\""; }
} // namespace

std::optional<std::string> Result::ReadFile(const std::string &location) const
{
    std::string inner, content;
    auto img = ImageFor(location, &inner);
    if (!img) {
        // An unknown image name gives nothing instead of falling back to the root.
        if (location.find(':') != std::string::npos && location[0] != '/')
            return std::nullopt;
        struct stat st;
        // Root paths are read from the snapshot the supervisor copied after the run. lstat with
        // S_ISREG turns links, folders and missing files into nullopt.
        std::string path = work_ + "/final-root" + inner;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadWholeFile(path, &content))
            return std::nullopt;
        return content;
    }
    std::string fsImage = ExtractImage(*img);
    std::string dump = work_ + "/dump.tmp";
    // debugfs's exit status is not checked, so success is judged by the dump file existing.
    // Removing it first stops a stale dump from a previous call from counting.
    unlink(dump.c_str());
    // Quote keeps a path with spaces as one debugfs argument.
    RunCommand({"debugfs", "-R", "dump -p " + Quote(inner) + " " + Quote(dump), fsImage});
    if (fsImage != img->path)
        unlink(fsImage.c_str());
    bool ok = ReadWholeFile(dump, &content);
    unlink(dump.c_str());
    if (!ok)
        return std::nullopt;
    return content;
}

std::optional<std::vector<std::string>> Result::ListDir(const std::string &location) const
{
    std::string inner;
    std::vector<std::string> names;
    auto img = ImageFor(location, &inner);
    if (!img) {
        if (location.find(':') != std::string::npos && location[0] != '/')
            return std::nullopt;
        std::string out;
        if (RunCommand({"ls", "-A", work_ + "/final-root" + inner}, &out) != 0)
            return std::nullopt;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            names.push_back(l);
    } else {
        std::string fsImage = ExtractImage(*img), out;
        RunCommand({"debugfs", "-R", "ls -p " + Quote(inner), fsImage}, &out);
        if (fsImage != img->path)
            unlink(fsImage.c_str());
        // Lines look like "/ino/mode/uid/gid/name/size/".
        std::istringstream in(out);
        bool any = false;
        for (std::string l; std::getline(in, l);) {
            if (l.empty() || l[0] != '/')
                continue;
            any = true;
            std::vector<std::string> fields;
            std::istringstream parts(l);
            // Splitting on '/' yields an empty first field, so the name is field 5:
            // "/12/100644/0/0/a.txt/5/" gives "", "12", "100644", "0", "0", "a.txt", "5".
            for (std::string f; std::getline(parts, f, '/');)
                fields.push_back(f);
            if (fields.size() < 6)
                continue;
            const std::string &name = fields[5];
            if (name != "." && name != "..")
                names.push_back(name);
        }
        // Output with no line starting with '/' counts as a failed listing. An existing empty
        // folder still lists "." and "..", so it returns an empty vector.
        if (!any)
            return std::nullopt;
    }
    // Both sources return names in sorted order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tarq::sandbox
