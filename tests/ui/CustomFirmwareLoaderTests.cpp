/*
 * Checks how a custom-firmware package is loaded from two encrypted files and becomes the active
 * package. The key file holds the data key under the package key, and the data file holds a JSON
 * object under that data key, so a load has to open them in this order before it can check the
 * images inside. The tests write both files through the fixture, run the loader, then compare the
 * active model, the message boxes and the log. The active package and the package key are static
 * state: a failed load must leave the former as it was, and a test that changes the latter must
 * put it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "platform/record/Record.h"
#include "tests/foundation/ScriptedAnnouncer.h"
#include "tests/model/LogCapture.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/CustomFirmwarePackageTest.h"
#include "ui/dialogs/CustomFirmwareLoader.h"

namespace {

constexpr char kDataKey[] = "k3Yd4t4!";  // 8 UTF-16 units: the only length the package format allows

// An external-flash image of `size` payload bytes.
Bytes ExternalFlashImage(std::size_t size) {
    // A byte pattern rather than zeros: each value is i * 7 cut to eight bits, so index 36 gives
    // 252 and index 37 gives 259, stored as 3.
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7);
    // The qualification is needed, as the plain name would find this function itself, which takes
    // a size and not a payload.
    return testsupport::ExternalFlashImage(payload);
}

class CustomFirmwareLoaderTest : public CustomFirmwarePackageTest {
  protected:
    // The outer layer: the data key, encrypted under the package key. The file name is fixed, so a
    // second call overwrites the first file; tests that need several key files at once write the
    // others under their own names.
    std::string KeyFile(const std::string& dataKey = kDataKey, const std::string& packageKey = "vrTmaWeb") {
        return Write("package.key", Encrypted(dataKey, packageKey));
    }
    // The inner layer: the object's JSON text, encrypted under the data key. It loads only with a
    // key file that holds the same data key. The file name is fixed here too.
    std::string DataFile(const nlohmann::json& object, const std::string& dataKey = kDataKey) {
        return Write("package.dat", Encrypted(object.dump(), dataKey));
    }
    // A package that loads as it stands, from which the failing ones are made by changing one
    // thing. The image bytes become a JSON array of numbers, which is why a test can append a
    // number to them.
    static nlohmann::json Package() {
        return {{"DeviceName", "Zyr Voice 8670"},
                {"DFUFile", testsupport::MakeDfuImage(300, 0x0a12, 0x1004, 1)},
                {"PSKeyEF", 9},
                {"IsPSKeyEFConfigured", true},
                {"efChipVersion", "EF2"},
                {"PSKeyVersion", 10},
                {"IsPSKeyEFVersionConfigured", true},
                {"wordShift", 2},
                {"version", 7}};
    }
    std::string LastInformativeText() const {
        const auto boxes = announcer_->Boxes();
        return boxes.empty() ? std::string() : boxes.back().informativeText.value_or("");
    }
    // Expected texts come from the language table, so the checks hold whatever wording it has.
    static std::string MainOf(MessageType type) { return Language::Instance().GetMessage(type).Main; }
};

TEST_F(CustomFirmwareLoaderTest, LoadsAPackageWithTheChosenPathsAndOnlyTheCarriedFields) {
    nlohmann::json package = Package();
    // Fields the package may hold but the active package never takes from it.
    package["FirmwarePath"] = "/elsewhere/firmware";
    package["KeyPath"] = "/elsewhere/key";
    package["ErasePath"] = "/elsewhere/erase";
    package["VersionString"] = "9.9.9";
    package["IsEnabledEncryption"] = true;
    package["CustomFirmwareFilePath"] = "/elsewhere/package";
    const std::string key = KeyFile();
    const std::string data = DataFile(package);
    // Created before the load, so that the lines written during it are captured.
    LogCapture log;

    CustomFirmwareLoader loader;
    ASSERT_TRUE(loader.Load(key, data));
    const auto active = CustomFirmwareModel::Instance();
    ASSERT_NE(active, nullptr);
    EXPECT_TRUE(announcer_->Boxes().empty());
    EXPECT_EQ(active->DeviceName, "Zyr Voice 8670");
    // The path given to Load wins over the "/elsewhere/key" that the package carries.
    EXPECT_EQ(active->KeyPath, key);
    EXPECT_EQ(active->FirmwarePath, data);
    // The package did name an erase path, so an empty one shows that the field was dropped, not
    // merely absent.
    EXPECT_FALSE(active->ErasePath.has_value());
    EXPECT_FALSE(active->VersionString.has_value());
    EXPECT_FALSE(active->IsEnabledEncryption);
    EXPECT_FALSE(active->CustomFirmwareFilePath.has_value());
    EXPECT_EQ(active->PSKeyEF, 9);
    EXPECT_TRUE(active->IsPSKeyEFConfigured);
    EXPECT_EQ(active->efChipVersion, "EF2");
    EXPECT_EQ(active->PSKeyVersion, 10);
    EXPECT_TRUE(active->IsPSKeyEFVersionConfigured);
    EXPECT_EQ(active->wordShift, 2);
    EXPECT_EQ(active->version, 7);
    EXPECT_TRUE(active->IsEnabled());
    EXPECT_FALSE(active->IsEnabledEF());
    // 300 payload bytes and a trailer of 16 make 316.
    EXPECT_EQ(active->DFUFileSize(), 316);
    EXPECT_EQ(active->EraseFileSize(), 0);
    EXPECT_EQ(active->EFFileSize(), 0);
    // The bytes went through JSON text and two encryptions' worth of files and must come back
    // unchanged.
    EXPECT_EQ(*active->DFUFileBytes(), package["DFUFile"].get<Bytes>());
    EXPECT_TRUE(log.Has(LogLevels::Info, "CustomFirmwareController OkAction(): decFirmware is decrypted."));
    EXPECT_TRUE(
        log.Has(LogLevels::Info, "CustomFirmwareController OkAction(): result.DFUFile is IsCRCValid."));
    for (const auto& line : log.Texts())
        EXPECT_EQ(line.find(kDataKey), std::string::npos) << "the data key was logged: " << line;
}

TEST_F(CustomFirmwareLoaderTest, LoadsEraseAndExternalFlashImagesWithTheirOwnTrailers) {
    nlohmann::json package = Package();
    package["EraseFile"] = testsupport::MakeDfuImage(40, 0x0a12, 0x1004, 2);
    package["EFFile"] = ExternalFlashImage(100);
    CustomFirmwareLoader loader;
    ASSERT_TRUE(loader.Load(KeyFile(), DataFile(package)));
    const auto active = CustomFirmwareModel::Instance();
    ASSERT_NE(active, nullptr);
    // Both sizes include a 16-byte trailer: 40 + 16 = 56 here, and 100 + 16 = 116 below.
    EXPECT_EQ(active->EraseFileSize(), 56);
    EXPECT_EQ(active->EFFileSize(), 116);
    EXPECT_TRUE(active->IsEnabledEF());
}

TEST_F(CustomFirmwareLoaderTest, EachFailureShowsItsMessageLogsItsLineAndKeepsTheActivePackage) {
    // A package that loaded before stays active through every failed load.
    CustomFirmwareLoader first;
    // Without an active package beforehand, a failed load that wrongly cleared it could not be
    // told from one that left it alone.
    ASSERT_TRUE(first.Load(KeyFile(), DataFile(Package())));
    const auto previous = CustomFirmwareModel::Instance();
    ASSERT_NE(previous, nullptr);

    const std::string goodKey = KeyFile();
    const std::string goodData = DataFile(Package());
    std::filesystem::create_directories(folder_ + "/a-folder");
    const std::string folder = folder_ + "/a-folder";
    // An empty file can be read, so the failure belongs to decryption and not to reading.
    const std::string emptyFile = Write("empty", {});
    // The wrong key has eight characters like the right one, so the failure comes from its content
    // and not its length.
    const std::string wrongPackageKey = Write("wrong.key", Encrypted(kDataKey, "notTheKy"));
    // Encrypted under the right package key, so the bytes decrypt; but 0xE9 followed by a space is
    // not valid UTF-8, and the result cannot serve as a key text.
    const std::string notUtf8Key = Write("latin.key", Encrypted("caf\xe9 key", "vrTmaWeb"));
    // Sixteen characters give 32 key bytes, twice the length that fits. The key file itself
    // decrypts, so the error appears only when the data file is opened.
    const std::string longDataKey = Write("long.key", Encrypted("sixteen-units!!!", "vrTmaWeb"));
    const std::string wrongDataKey = Write("other.dat", Encrypted(Package().dump(), "otherKey"));
    // Valid JSON in spite of the variable's name, but an array and not an object, so there is no
    // DFUFile to find in it.
    const std::string notJson = Write("text.dat", Encrypted("[1, 2, 3]", kDataKey));
    nlohmann::json badCrc = Package();
    badCrc["DFUFile"] = testsupport::MakeDfuImage(300, 0x0a12, 0x1004, 1, true);
    const std::string badCrcData = Write("badcrc.dat", Encrypted(badCrc.dump(), kDataKey));
    nlohmann::json shortImage = Package();
    // Three bytes are fewer than the 16 of a trailer, so a check that looks for the trailer at the
    // end must test the length first.
    shortImage["DFUFile"] = Bytes{1, 2, 3};
    const std::string shortData = Write("short.dat", Encrypted(shortImage.dump(), kDataKey));
    nlohmann::json outOfRange = Package();
    // 256 is one more than a byte can hold. Plain narrowing would turn it into 0 and hide the
    // damage, so the value has to be refused.
    outOfRange["DFUFile"].push_back(256);
    const std::string rangeData = Write("range.dat", Encrypted(outOfRange.dump(), kDataKey));
    nlohmann::json badErase = Package();
    // The DFU image stays good, so the load gets past it and the erase image is what fails.
    badErase["EraseFile"] = testsupport::MakeDfuImage(40, 0x0a12, 0x1004, 2, true);
    const std::string badEraseData = Write("erase.dat", Encrypted(badErase.dump(), kDataKey));
    // A good package but for a value beside its images nested two million deep: refused before the
    // parser makes anything of it.
    std::string deepText = Package().dump();
    // Takes off the closing brace so that one more member can be added to the text; the next line
    // puts the brace back.
    deepText.pop_back();
    deepText += ",\"Deep\":" + std::string(2000000, '[') + std::string(2000000, ']') + "}";
    const std::string deepData = Write("deep.dat", Encrypted(deepText, kDataKey));
    const std::string pipe = folder_ + "/pipe";
    // The pipe exists as a path but is no regular file. Opening it to read would wait for a writer
    // that never comes, so a loader that does not look first would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    nlohmann::json dfuTrailerOnEf = Package();
    // The image has a trailer meant for DFU images, so being intact is not enough: an
    // external-flash image must pass the check of its own kind.
    dfuTrailerOnEf["EFFile"] = testsupport::MakeDfuImage(100, 0x0a12, 0x1004, 3);  // CRC over all but 4
    const std::string efData = Write("ef.dat", Encrypted(dfuTrailerOnEf.dump(), kDataKey));

    // One failing load: the two paths, the message expected in the box and the log line without
    // its common prefix. The line also names the case when a check fails.
    struct Case {
        std::string key;
        std::string data;
        MessageType message;
        std::string line;
    };
    const std::string prefix = "CustomFirmwareController OkAction(): ";
    // Each case pairs a bad file with a good partner, so the reported error can come from the bad
    // one alone.
    const Case cases[] = {
        {"", goodData, MessageType::FileNotFound, "Key File not found."},
        {folder_ + "/missing.key", goodData, MessageType::FileNotFound, "Key File not found."},
        {folder, goodData, MessageType::DecryptionKeyError, "unable to read key file."},
        {pipe, goodData, MessageType::DecryptionKeyError, "unable to read key file."},
        {emptyFile, goodData, MessageType::DecryptionKeyError, "decKey is not decrypted."},
        {wrongPackageKey, goodData, MessageType::DecryptionKeyError, "decKey is not decrypted."},
        {notUtf8Key, goodData, MessageType::DecryptionKeyError, "decKey is not decrypted."},
        {goodKey, "", MessageType::FileNotFound, "Data File is not found."},
        {goodKey, folder_ + "/missing.dat", MessageType::FileNotFound, "Data File is not found."},
        // An unreadable data file is reported as the key file is.
        {goodKey, folder, MessageType::DecryptionKeyError, "unable to read data file."},
        {goodKey, pipe, MessageType::DecryptionKeyError, "unable to read data file."},
        {goodKey, emptyFile, MessageType::DecryptionFileError, "decFirmware is not decrypted."},
        {goodKey, wrongDataKey, MessageType::DecryptionFileError, "decFirmware is not decrypted."},
        // A data key that is not 16 bytes cannot be a key and a vector at once.
        {longDataKey, goodData, MessageType::DecryptionFileError, "decFirmware is not decrypted."},
        {goodKey, notJson, MessageType::SignatureError, "result.DFUFile is not IsCRCValid or nil."},
        {goodKey, badCrcData, MessageType::SignatureError, "result.DFUFile is not IsCRCValid or nil."},
        {goodKey, shortData, MessageType::SignatureError, "result.DFUFile is not IsCRCValid or nil."},
        {goodKey, rangeData, MessageType::SignatureError, "result.DFUFile is not IsCRCValid or nil."},
        {goodKey, badEraseData, MessageType::SignatureError, "result.EraseFile is not IsCRCValid or nil."},
        {goodKey, efData, MessageType::SignatureError, "result.EFFile is not IsCRCValid or nil."},
        {goodKey, deepData, MessageType::SignatureError, "result.DFUFile is not IsCRCValid or nil."},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, because several cases expect the same line and an earlier
        // one would satisfy the check.
        LogCapture log;
        // The announcer keeps the boxes of earlier cases, so one new box is shown by the count
        // growing by one.
        const std::size_t boxesBefore = announcer_->Boxes().size();
        CustomFirmwareLoader loader;
        EXPECT_FALSE(loader.Load(c.key, c.data)) << c.line;
        ASSERT_EQ(announcer_->Boxes().size(), boxesBefore + 1) << c.line;
        const auto box = announcer_->Boxes().back();
        EXPECT_EQ(box.messageText, MainOf(MessageType::Error));
        EXPECT_EQ(box.informativeText, MainOf(c.message)) << c.line;
        EXPECT_EQ(box.buttons, std::vector<std::string>{MainOf(MessageType::Yes)});
        EXPECT_TRUE(log.Has(LogLevels::Error, prefix + c.line)) << c.line;
        // Compares pointers: the same object must still be active, not an equal one loaded again.
        EXPECT_EQ(CustomFirmwareModel::Instance(), previous) << c.line;
    }
}

TEST_F(CustomFirmwareLoaderTest, ThePackageKeyIsASettingWithTheBuiltInDefault) {
    EXPECT_EQ(CustomFirmwareLoader::PackageKey(), "vrTmaWeb");
    const std::string data = DataFile(Package());
    // The data key inside is the usual one; what differs is the package key that wraps it.
    const std::string otherKeyFile = Write("other.key", Encrypted(kDataKey, "n3wP4ck!"));

    CustomFirmwareLoader loader;
    // Fails under the built-in key, which shows that the success below is due to the setting.
    EXPECT_FALSE(loader.Load(otherKeyFile, data));
    CustomFirmwareLoader::SetPackageKey("n3wP4ck!");
    EXPECT_TRUE(loader.Load(otherKeyFile, data));
    // Clearing the setting brings the default back. It is static, so leaving it changed would
    // break later tests whose key files use the default.
    CustomFirmwareLoader::SetPackageKey(std::nullopt);
    EXPECT_EQ(CustomFirmwareLoader::PackageKey(), "vrTmaWeb");
}

TEST(CustomFirmwareKeyBytesTest, AreTheTextsUtf16LittleEndianUnits) {
    // Each ASCII character gives its code and then a zero byte, so eight characters make the 16
    // bytes that serve as both key and vector.
    EXPECT_EQ(CustomFirmwareLoader::KeyBytes("vrTmaWeb"),
              (Bytes{'v', 0, 'r', 0, 'T', 0, 'm', 0, 'a', 0, 'W', 0, 'e', 0, 'b', 0}));
    // Three UTF-8 bytes make one character and one 16-bit unit, stored low byte first.
    EXPECT_EQ(CustomFirmwareLoader::KeyBytes("\xe4\xbd\xa0"), (Bytes{0x60, 0x4F}));  // U+4F60
    // 0xE9 opens a three-byte UTF-8 sequence and nothing follows it, so there is no text to
    // convert.
    EXPECT_EQ(CustomFirmwareLoader::KeyBytes("\xe9"), std::nullopt);
}

}  // namespace
