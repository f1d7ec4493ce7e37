#include "Registry.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "Text.h"

namespace jov::win {

namespace {

struct TIgnoreCaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return AnsiCompareText(a, b) < 0; }
};

struct TNode {
    std::map<std::string, TNode, TIgnoreCaseLess> SubKeys;
    std::map<std::string, std::string, TIgnoreCaseLess> Values;
};

struct TTree {
    TNode Root;
};

// What identifies the file the current tree was read from.
struct TFileStamp {
    std::string Path;
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    int64_t MTimeNs = 0;

    bool operator==(const TFileStamp&) const = default;
};

TFileStamp StampOf(const std::string& path) {
    TFileStamp stamp;
    stamp.Path = path;
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        stamp.Exists = true;
        stamp.Device = st.st_dev;
        stamp.Inode = st.st_ino;
        stamp.Size = st.st_size;
        stamp.MTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return stamp;
}

std::shared_ptr<const TTree> ReadTree(const TFileStamp& stamp) {
    auto tree = std::make_shared<TTree>();
    if (!stamp.Exists) return tree;
    std::ifstream in(stamp.Path, std::ios::binary);
    if (!in) return tree;
    TNode& types = tree->Root.SubKeys["MIME"].SubKeys["Database"].SubKeys["Content Type"];
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string type;
        if (!(words >> type)) continue;
        TNode& typeKey = types.SubKeys[type];
        std::string ext;
        while (words >> ext) {
            const std::string name = ext[0] == '.' ? ext : "." + ext;
            if (name.size() < 2) continue;
            // The first line naming an extension keeps it. A type's "Extension" is the first of its
            // extensions that it kept, so both kinds of key tell the same story.
            TNode& extKey = tree->Root.SubKeys[name];
            const std::string& owner = extKey.Values.try_emplace("Content Type", type).first->second;
            if (SameText(owner, type)) typeKey.Values.try_emplace("Extension", name);
        }
    }
    return tree;
}

std::mutex gLock;
std::string gPath = "/etc/mime.types";
TFileStamp gStamp;
std::shared_ptr<const TTree> gTree;

std::shared_ptr<const TTree> CurrentTree() {
    std::lock_guard<std::mutex> guard(gLock);
    const TFileStamp stamp = StampOf(gPath);
    if (!gTree || !(stamp == gStamp)) {
        gTree = ReadTree(stamp);
        gStamp = stamp;
    }
    return gTree;
}

} // namespace

struct TRegKeyHandle {
    std::shared_ptr<const TTree> Tree; // empty for the predefined root
    const TNode* Node = nullptr;
};

namespace {

TRegKeyHandle gClassesRoot;

// The tree and node a handle stands for; the root follows the current file.
bool Resolve(HKEY key, std::shared_ptr<const TTree>& tree, const TNode*& node) {
    if (key == nullptr) return false;
    if (key == &gClassesRoot) {
        tree = CurrentTree();
        node = &tree->Root;
        return true;
    }
    if (!key->Tree || key->Node == nullptr) return false;
    tree = key->Tree;
    node = key->Node;
    return true;
}

} // namespace

TRegKeyHandle* const HKEY_CLASSES_ROOT = &gClassesRoot;

LSTATUS RegOpenKeyEx(HKEY key, std::string_view subKey, uint32_t /*options*/, uint32_t samDesired,
                     HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_HANDLE;
    *result = nullptr;
    if ((samDesired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0) return ERROR_ACCESS_DENIED;
    std::shared_ptr<const TTree> tree;
    const TNode* node = nullptr;
    if (!Resolve(key, tree, node)) return ERROR_INVALID_HANDLE;
    size_t pos = 0;
    while (pos <= subKey.size()) {
        size_t end = subKey.find('\\', pos);
        if (end == std::string_view::npos) end = subKey.size();
        const std::string part(subKey.substr(pos, end - pos));
        if (!part.empty()) {
            const auto it = node->SubKeys.find(part);
            if (it == node->SubKeys.end()) return ERROR_FILE_NOT_FOUND;
            node = &it->second;
        }
        pos = end + 1;
    }
    *result = new TRegKeyHandle{std::move(tree), node};
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, std::string& name) {
    std::shared_ptr<const TTree> tree;
    const TNode* node = nullptr;
    if (!Resolve(key, tree, node)) return ERROR_INVALID_HANDLE;
    if (index >= node->SubKeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = node->SubKeys.begin();
    std::advance(it, index);
    name = it->first;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueEx(HKEY key, std::string_view valueName, uint32_t* type, std::string* data) {
    std::shared_ptr<const TTree> tree;
    const TNode* node = nullptr;
    if (!Resolve(key, tree, node)) return ERROR_INVALID_HANDLE;
    const auto it = node->Values.find(std::string(valueName));
    if (it == node->Values.end()) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = REG_SZ;
    if (data != nullptr) *data = it->second;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (key == &gClassesRoot) return ERROR_SUCCESS;
    delete key;
    return ERROR_SUCCESS;
}

void SetRegistryMimeTypesFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(gLock);
    gPath = path;
}

std::string RegistryMimeTypesFile() {
    std::lock_guard<std::mutex> guard(gLock);
    return gPath;
}

} // namespace jov::win
