// The stored settings both programs' windows read: nesting and lists, the override file of the
// configuration folder, names nobody registered, the order of late settings, and key files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ProgramTestSupport.h"
#include "Vcl.h"
#include "jovProgramSettings.h"

namespace jov {
namespace {

using namespace jov::testing;

TEST(ProgramSettings, NestedNamesListsAndTheOverrideFile) {
    TTempFolder folder;
    setenv("RAVELNET_CONFIG_DIR", folder.Path.c_str(), 1);
    EXPECT_EQ(ProgramConfigurationFolder(), folder.Path);
    // The stored client settings, then a file of the same name that changes one value and adds none.
    WriteFile(folder.Path + "/FJWT_Client.json", R"({"txtIssuer": {"Text": "Zoë"}})");
    TProgramSettings s("forms/FJWT_Client.json");
    s.Load();
    unsetenv("RAVELNET_CONFIG_DIR");
    EXPECT_EQ(s.Values().at("txtIssuer.Text"), "Zoë");
    EXPECT_EQ(s.Values().at("FRMJWT_Client.Caption"), "jovWebSocket JWT Client");
    EXPECT_EQ(s.Values().at("JWTClient.JWTOptions.Algorithms.HS.Secret"), "plum-418-lid-harbor");
    EXPECT_EQ(s.Values().at("cboAlgorithm.Items"),
              "HS256\nHS384\nHS512\nRS256\nRS384\nRS512\nES256\nES384\nES512");

    // A broken override is an error that names the file.
    WriteFile(folder.Path + "/broken.json", "this is no JSON");
    TProgramSettings b("forms/FJWT_Client.json");
    try {
        b.Read(ReadFile(folder.Path + "/broken.json"), "broken.json");
        ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Settings file broken.json could not be read");
    }
}

TEST(ProgramSettings, UnknownNamesRaiseBeforeAnythingIsAppliedAndLateOnesComeLast) {
    std::vector<std::string> order;
    TProgramSettings s("forms/FJWT_Client.json");
    s.Read(R"({"a": {"Index": 2, "Items": "x", "Flag": "TRUE"}})", "test");
    s.Add(
        "a.Index", [&](const std::string&, const std::string& v) { order.push_back("Index=" + v); }, true);
    s.AddText("a.Items", [&](const std::string& v) { order.push_back("Items=" + v); });
    s.AddBoolean("a.Flag", [&](bool v) { order.push_back(v ? "Flag" : "noFlag"); });
    s.Apply();
    EXPECT_EQ(order, (std::vector<std::string>{"Flag", "Items=x", "Index=2"}));

    order.clear();
    s.Read(R"({"a": {"Itmes": "y"}})", "test");
    try {
        s.Apply();
        ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Unknown setting a.Itmes");
    }
    EXPECT_TRUE(order.empty());

    TProgramSettings t("forms/FJWT_Client.json");
    t.Read(R"({"w": {"OnClick": "elsewhere", "Flag": "maybe"}})", "test");
    t.AddEvent("w.OnClick", "handler", [](bool) {});
    t.AddBoolean("w.Flag", [](bool) {});
    EXPECT_THROW(t.Apply(), EConvertError);
}

TEST(ProgramSettings, KeyFilesOfEachKind) {
    TTempFolder folder;
    GenerateKeys(folder.Path);
    setenv("RAVELNET_CONFIG_DIR", folder.Path.c_str(), 1);
    TStringList key;
    EXPECT_EQ(ReadPEMKeyFile("jwt_rsa_private.pem", TPEMKeyKind::pkPrivate, key), "");
    EXPECT_EQ(key.Strings(0), "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(ReadPEMKeyFile(folder.Path + "/jwt_ec_public.pem", TPEMKeyKind::pkPublic, key), "");
    EXPECT_EQ(key.Strings(0), "-----BEGIN PUBLIC KEY-----");
    // A public key where a private one is asked for, and the other way round: no key, one message.
    EXPECT_EQ(ReadPEMKeyFile("jwt_ec_public.pem", TPEMKeyKind::pkPrivate, key),
              "Key file not readable: " + folder.Path + "/jwt_ec_public.pem: not a PEM private key");
    EXPECT_EQ(key.Count(), 0);
    EXPECT_EQ(ReadPEMKeyFile("jwt_ec_private.pem", TPEMKeyKind::pkPublic, key),
              "Key file not readable: " + folder.Path + "/jwt_ec_private.pem: not a PEM public key");
    EXPECT_EQ(ReadPEMKeyFile("none.pem", TPEMKeyKind::pkPrivate, key),
              "Key file not found: " + folder.Path + "/none.pem");
    EXPECT_EQ(ReadPEMKeyFile("", TPEMKeyKind::pkPrivate, key), "");
    EXPECT_EQ(key.Count(), 0);
    unsetenv("RAVELNET_CONFIG_DIR");
}

} // namespace
} // namespace jov
