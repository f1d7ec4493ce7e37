#include "jovProgramSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Forms.h"
#include "Resources.h"
#include "Text.h"
#include "jovJSON.h"

namespace jov {

namespace {

void Flatten(const IjovJSONRef& AJSON, const std::string& APrefix, std::map<std::string, std::string>& AOut) {
    for (int i = 0; i < AJSON->Count(); ++i) {
        IjovObjectJSONRef item = AJSON->Item(i);
        if (!item) continue;
        const std::string name = APrefix + item->Name();
        if (item->JSONType() == jovJSONObject) {
            Flatten(item->JSONObject(), name + ".", AOut);
        } else if (item->JSONType() == jovJSONList) {
            // A list of texts (the items of a combo box) is one value, a line per entry.
            IjovJSONRef list = item->JSONObject();
            std::string lines;
            for (int j = 0; j < list->Count(); ++j) {
                IjovObjectJSONRef entry = list->Item(j);
                if (j > 0) lines += "\n";
                if (entry) lines += entry->Value().AsString();
            }
            AOut[name] = lines;
        } else
            AOut[name] = item->Value().AsString();
    }
}

bool IsFile(const std::string& APath) {
    struct stat st {};
    return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string ProgramConfigurationFolder() {
    const char* own = std::getenv("RAVELNET_CONFIG_DIR");
    if (own != nullptr && *own != '\0') return own;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is not a configuration folder: it is ignored, as for an unset one.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/ravelnet";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/ravelnet";
}

std::string ProgramFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

bool BoolSetting(const std::string& AName, const std::string& AValue) {
    if (SameText(AValue, "true")) return true;
    if (SameText(AValue, "false")) return false;
    throw EConvertError("Setting " + AName + ": '" + AValue + "' is not a valid Boolean value");
}

// ---- TProgramSettings ----

TProgramSettings::TProgramSettings(std::string AResourceName) : FResourceName(std::move(AResourceName)) {}

void TProgramSettings::Load() {
    const std::vector<uint8_t> stored = win::LoadResourceBytes(FResourceName);
    Read(std::string(stored.begin(), stored.end()), FResourceName);
    const std::string overrides =
        ProgramConfigurationFolder() + "/" + FResourceName.substr(FResourceName.rfind('/') + 1);
    if (IsFile(overrides)) {
        std::ifstream f(overrides, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        Read(text.str(), overrides);
    }
}

void TProgramSettings::Read(const std::string& AText, const std::string& AWhere) {
    std::shared_ptr<TjovJSON> json = TjovJSON::Create();
    json->Read(AText);
    // The reader is lenient: a text that gives nothing is a broken file, not an empty one.
    if (json->Count() == 0 && AText.find_first_not_of(" \t\r\n{}") != std::string::npos)
        throw EConvertError("Settings file " + AWhere + " could not be read");
    Flatten(json, "", FValues);
}

void TProgramSettings::Add(const std::string& AName, TApply AApply, bool ALate) {
    FTable[AName] = TEntry{std::move(AApply), ALate};
}

void TProgramSettings::AddBoolean(const std::string& AName, std::function<void(bool)> ASet) {
    Add(AName, [ASet](const std::string& n, const std::string& v) { ASet(BoolSetting(n, v)); });
}

void TProgramSettings::AddInteger(const std::string& AName, std::function<void(int32_t)> ASet) {
    Add(AName, [ASet](const std::string&, const std::string& v) { ASet(StrToInt(v)); });
}

void TProgramSettings::AddText(const std::string& AName, std::function<void(const std::string&)> ASet) {
    Add(AName, [ASet](const std::string&, const std::string& v) { ASet(v); });
}

void TProgramSettings::AddEvent(const std::string& AName, const char* AHandler,
                                std::function<void(bool)> ASet) {
    Add(AName, [ASet, AHandler](const std::string& n, const std::string& v) {
        if (!v.empty() && v != AHandler) throw EConvertError("Setting " + n + ": no handler '" + v + "'");
        ASet(!v.empty());
    });
}

void TProgramSettings::AddLink(const std::string& AName, const char* AComponent,
                               std::function<void(bool)> ASet) {
    Add(AName, [ASet, AComponent](const std::string& n, const std::string& v) {
        if (!v.empty() && v != AComponent) throw EConvertError("Setting " + n + ": no component '" + v + "'");
        ASet(!v.empty());
    });
}

void TProgramSettings::AddForm(TForm& AForm) {
    const std::string n = AForm.Name();
    TForm* f = &AForm;
    AddText(n + ".Caption", [f](const std::string& v) { f->SetCaption(v); });
    AddInteger(n + ".ClientWidth", [f](int32_t v) { f->SetClientWidth(v); });
    AddInteger(n + ".ClientHeight", [f](int32_t v) { f->SetClientHeight(v); });
    AddEnum<TPosition>(
        n + ".Position", [f](TPosition v) { f->SetPosition(v); },
        {{"poDesigned", poDesigned}, {"poScreenCenter", poScreenCenter}, {"poDefault", poDefault}});
    AddText(n + ".Font.Name", [f](const std::string& v) { f->Font().SetName(v); });
    AddInteger(n + ".Font.Size", [f](int32_t v) { f->Font().SetSize(v); });
}

void TProgramSettings::AddControl(TControl& AControl) {
    const std::string n = AControl.Name();
    TControl* c = &AControl;
    AddText(n + ".Caption", [c](const std::string& v) { c->SetCaption(v); });
    AddText(n + ".Text", [c](const std::string& v) { c->SetText(v); });
    AddInteger(n + ".Left", [c](int32_t v) { c->SetLeft(v); });
    AddInteger(n + ".Top", [c](int32_t v) { c->SetTop(v); });
    AddInteger(n + ".Width", [c](int32_t v) { c->SetWidth(v); });
    AddInteger(n + ".Height", [c](int32_t v) { c->SetHeight(v); });
    Add(
        n + ".Align",
        [c](const std::string& sn, const std::string& v) {
            c->SetAlign(EnumSetting<TAlign>(sn, v,
                                            {{"alNone", alNone},
                                             {"alTop", alTop},
                                             {"alBottom", alBottom},
                                             {"alLeft", alLeft},
                                             {"alRight", alRight},
                                             {"alClient", alClient}}));
        },
        true);
    Add(n + ".Font.Style", [c](const std::string& sn, const std::string& v) {
        TFontStyles styles;
        std::stringstream words(v);
        std::string word;
        while (std::getline(words, word, ','))
            styles.Include(EnumSetting<TFontStyle>(sn, Trim(word),
                                                   {{"fsBold", fsBold},
                                                    {"fsItalic", fsItalic},
                                                    {"fsUnderline", fsUnderline},
                                                    {"fsStrikeOut", fsStrikeOut}}));
        c->Font().SetStyle(styles);
    });
}

void TProgramSettings::Apply() {
    for (const auto& [name, value] : FValues)
        if (FTable.find(name) == FTable.end()) throw EConvertError("Unknown setting " + name);
    for (bool late : {false, true})
        for (const auto& [name, value] : FValues) {
            const TEntry& e = FTable[name];
            if (e.Late == late) e.Apply(name, value);
        }
}

// ---- key files ----

std::string ReadPEMKeyFile(const std::string& AFileName, TPEMKeyKind AKind, TStringList& AKey) {
    AKey.Clear();
    if (AFileName.empty()) return {};
    const std::string path = AFileName[0] == '/' ? AFileName : ProgramConfigurationFolder() + "/" + AFileName;
    if (!IsFile(path)) return "Key file not found: " + path;
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    if (f) text << f.rdbuf();
    const int err = errno;
    const std::string t = text.str();
    // "PUBLIC KEY"; for private keys PKCS#8 and the older "RSA PRIVATE KEY" / "EC PRIVATE KEY" blocks.
    bool isKey = false;
    if (AKind == TPEMKeyKind::pkPublic) {
        isKey = t.find("-----BEGIN PUBLIC KEY-----") != std::string::npos;
    } else {
        for (const char* begin : {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
                                  "-----BEGIN EC PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----"})
            isKey = isKey || t.find(begin) != std::string::npos;
    }
    if (!f) return "Key file not readable: " + path + ": " + std::strerror(err);
    if (!isKey)
        return "Key file not readable: " + path +
               (AKind == TPEMKeyKind::pkPublic ? ": not a PEM public key" : ": not a PEM private key");
    AKey.SetText(t);
    return {};
}

} // namespace jov
