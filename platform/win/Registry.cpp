/*
 * Builds a tree of keys in memory from the mime.types file and answers the registry calls from it.
 * A call first resolves its handle to a node: the predefined root goes through CurrentTree, which
 * reads the file again when its path or stat data changed, while an opened key stays on its own
 * tree. A tree is not modified once ReadTree has returned it, so lookups walk it without a lock;
 * gLock guards the path, the stamp and the pointer to the current tree.
 */
#include "Registry.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "Text.h"

namespace jov::win {

namespace {

// Names are kept as written and found by their folded form (ASCII and Latin-1 letters), folded once
// when stored rather than on every comparison.
std::string Fold(std::string_view name) {
    return AnsiLowerCase(name);
}

struct TNode {
    std::string Name;
    std::map<std::string, TNode> SubKeys;      // by folded name
    std::map<std::string, std::string> Values; // by folded name
    // The sub-key names in enumeration order, so that walking them by index is not quadratic.
    std::vector<std::string> Names;

    // Finds or adds a sub-key. The first spelling stays: after "Text/HTML", asking for "text/html"
    // returns the same node, still named "Text/HTML".
    TNode& Child(const std::string& name) {
        const auto [it, added] = SubKeys.try_emplace(Fold(name));
        if (added) it->second.Name = name;
        return it->second;
    }
    const TNode* FindChild(std::string_view name) const {
        const auto it = SubKeys.find(Fold(name));
        return it == SubKeys.end() ? nullptr : &it->second;
    }
};

// Must run once, after the last key is added: a second run would append every name again. The
// order is that of the folded names, since SubKeys is sorted by them.
void ListNames(TNode& node) {
    node.Names.reserve(node.SubKeys.size());
    for (auto& [folded, sub] : node.SubKeys) {
        node.Names.push_back(sub.Name);
        ListNames(sub);
    }
}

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

// A missing file, an empty path or something other than a regular file leaves Exists false and the
// numbers zero, so repeated calls compare equal and the empty tree is not rebuilt each time.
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
    // This reference stays valid while the loop adds extension keys to the root, because std::map
    // does not move its nodes on insertion.
    TNode& types = tree->Root.Child("MIME").Child("Database").Child("Content Type");
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string type;
        if (!(words >> type)) continue;
        TNode& typeKey = types.Child(type);
        std::string ext;
        while (words >> ext) {
            const std::string name = ext[0] == '.' ? ext : "." + ext;
            if (name.size() < 2) continue;
            // The first line naming an extension keeps it. A type's "Extension" is the first of its
            // extensions that it kept, so both kinds of key tell the same story.
            TNode& extKey = tree->Root.Child(name);
            // try_emplace returns the existing entry if there is one. With "text/html html"
            // followed by "text/x html foo", ".html" stays with text/html and text/x gets ".foo"
            // as its extension.
            const std::string& owner = extKey.Values.try_emplace("content type", type).first->second;
            if (SameText(owner, type)) typeKey.Values.try_emplace("extension", name);
        }
    }
    ListNames(tree->Root);
    return tree;
}

std::mutex gLock;
std::string gPath = "/etc/mime.types";
TFileStamp gStamp;
std::shared_ptr<const TTree> gTree;

std::shared_ptr<const TTree> CurrentTree() {
    std::lock_guard<std::mutex> guard(gLock);
    const TFileStamp stamp = StampOf(gPath);
    // The stamp was taken before the read, so a file changed during the read differs from it on
    // the next call and is read again.
    if (!gTree || !(stamp == gStamp)) {
        gTree = ReadTree(stamp);
        gStamp = stamp;
    }
    return gTree;
}

} // namespace

// Node points into Tree, so the shared pointer keeps it valid after a newer tree has replaced the
// current one.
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
    // KEY_READ passes, as 0x20019 has neither 0x2 nor 0x4 set.
    if ((samDesired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0) return ERROR_ACCESS_DENIED;
    std::shared_ptr<const TTree> tree;
    const TNode* node = nullptr;
    if (!Resolve(key, tree, node)) return ERROR_INVALID_HANDLE;
    size_t pos = 0;
    // Empty parts are skipped, so doubled and trailing backslashes do no harm either.
    // "MIME\Database" (13 characters) yields 0 to 4 and 5 to 13, then pos is 14 and the loop ends.
    while (pos <= subKey.size()) {
        size_t end = subKey.find('\\', pos);
        if (end == std::string_view::npos) end = subKey.size();
        const std::string part(subKey.substr(pos, end - pos));
        if (!part.empty()) {
            node = node->FindChild(part);
            if (node == nullptr) return ERROR_FILE_NOT_FOUND;
        }
        pos = end + 1;
    }
    *result = new TRegKeyHandle{std::move(tree), node};
    return ERROR_SUCCESS;
}

// On the predefined root each call resolves afresh, so a file change between two calls can shift
// the indexes. A key opened with an empty sub-key enumerates one fixed tree.
LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, std::string& name) {
    std::shared_ptr<const TTree> tree;
    const TNode* node = nullptr;
    if (!Resolve(key, tree, node)) return ERROR_INVALID_HANDLE;
    if (index >= node->Names.size()) return ERROR_NO_MORE_ITEMS;
    name = node->Names[index];
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueEx(HKEY key, std::string_view valueName, uint32_t* type, std::string* data) {
    std::shared_ptr<const TTree> tree;
    const TNode* node = nullptr;
    if (!Resolve(key, tree, node)) return ERROR_INVALID_HANDLE;
    const auto it = node->Values.find(Fold(valueName));
    if (it == node->Values.end()) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = REG_SZ;
    if (data != nullptr) *data = it->second;
    return ERROR_SUCCESS;
}

// Deleting the handle drops its share of the tree, so an opened key must be closed exactly once.
LSTATUS RegCloseKey(HKEY key) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (key == &gClassesRoot) return ERROR_SUCCESS;
    delete key;
    return ERROR_SUCCESS;
}

// Nothing is read here; the next call on the root sees the new path in the stamp.
void SetRegistryMimeTypesFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(gLock);
    gPath = path;
}

std::string RegistryMimeTypesFile() {
    std::lock_guard<std::mutex> guard(gLock);
    return gPath;
}

} // namespace jov::win
