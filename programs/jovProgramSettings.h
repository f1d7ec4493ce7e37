// What both programs' windows share: where their configuration folder is, their stored settings (an
// embedded JSON resource, overridden by a file of the same name in the configuration folder) applied to
// the window's controls and components, and the PEM key files the settings name.
//
// The configuration folder is RAVELNET_CONFIG_DIR when set, else ${XDG_CONFIG_HOME:-$HOME/.config}/ravelnet
// (scripts/genkeys puts the key pairs there).
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "StringList.h"

namespace jov {

class TControl;
class TForm;

std::string ProgramConfigurationFolder();
// The folder of the running program, with a trailing "/"; empty when the system does not say.
std::string ProgramFolder();

// "true" / "false" in any case; EConvertError naming the setting otherwise.
bool BoolSetting(const std::string& AName, const std::string& AValue);

template <typename E>
E EnumSetting(const std::string& AName, const std::string& AValue,
              std::initializer_list<std::pair<const char*, E>> ANames) {
    for (const auto& [text, value] : ANames)
        if (AValue == text) return value;
    throw EConvertError("Setting " + AName + ": '" + AValue + "' is not a valid value");
}

// The stored settings of one window. Nested objects become dotted names ("server.Options.ReadTimeOut"),
// values are kept as text; a list of texts is one value with a line per entry. The window registers what each
// name does, then Apply runs them.
class TProgramSettings {
public:
    using TApply = std::function<void(const std::string& AName, const std::string& AValue)>;

    // AResourceName: "forms/FJWT_Client.json"; the override file is its last part in the configuration
    // folder.
    explicit TProgramSettings(std::string AResourceName);

    // Reads the embedded resource, then the override file when there is one.
    void Load();
    // Merges one settings text into the values; AWhere names it in the error for a broken text.
    void Read(const std::string& AText, const std::string& AWhere);
    const std::map<std::string, std::string>& Values() const { return FValues; }

    // A late setting is applied after all the others (an Align after the bounds it overrides, an item
    // index after the items it picks from).
    void Add(const std::string& AName, TApply AApply, bool ALate = false);
    void AddBoolean(const std::string& AName, std::function<void(bool)> ASet);
    void AddInteger(const std::string& AName, std::function<void(int32_t)> ASet);
    void AddText(const std::string& AName, std::function<void(const std::string&)> ASet);
    template <typename E>
    void AddEnum(const std::string& AName, std::function<void(E)> ASet,
                 std::initializer_list<std::pair<const char*, E>> ANames) {
        std::vector<std::pair<const char*, E>> names(ANames);
        Add(AName, [ASet, names](const std::string& n, const std::string& v) {
            for (const auto& [text, value] : names)
                if (v == text) return ASet(value);
            throw EConvertError("Setting " + n + ": '" + v + "' is not a valid value");
        });
    }
    // An event names its handler: only the handler the window has for it is accepted ("" leaves it off).
    void AddEvent(const std::string& AName, const char* AHandler, std::function<void(bool)> ASet);
    // A link names another component of the window: only that one is accepted ("" clears the link).
    void AddLink(const std::string& AName, const char* AComponent, std::function<void(bool)> ASet);
    // The form's Caption, ClientWidth, ClientHeight, Position and Font under the form's name.
    void AddForm(TForm& AForm);
    // A control's Caption, Text, Left, Top, Width, Height, Align and Font.Style under its name.
    void AddControl(TControl& AControl);

    // Every stored setting must be one the window registered: a misspelt name would otherwise be dropped
    // without a word, so an unknown one raises before anything is applied. Applied in the order of the
    // names, the late ones after the others.
    void Apply();

private:
    std::string FResourceName;
    std::map<std::string, std::string> FValues;
    struct TEntry {
        TApply Apply;
        bool Late = false;
    };
    std::map<std::string, TEntry> FTable;
};

enum class TPEMKeyKind { pkPublic, pkPrivate };

// Reads the PEM key file a setting names (a relative name is in the configuration folder) into AKey.
// Returns "" when it holds a key of that kind; otherwise AKey is left empty and the result is the text of
// the one log line the window shows ("Key file not found: PATH" or "Key file not readable: PATH: WHY").
// An empty name clears the key and is no error.
std::string ReadPEMKeyFile(const std::string& AFileName, TPEMKeyKind AKind, TStringList& AKey);

} // namespace jov
