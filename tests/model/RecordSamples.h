/*
 * Supplies JSON objects for tests of the model records: a caller asks for Sample with a record
 * type and gets a fresh object by value. Flat records are parsed from text, while records that
 * hold others are built from the samples of those, so a key added to an inner sample appears in
 * the outer ones too. The template has no body, so asking for a type without a specialisation
 * fails at link time instead of giving an empty object. Each specialisation must stand above the
 * first one that calls it, since C++ forbids specialising after a use has instantiated the
 * template.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "model/Adk.h"
#include "model/AdkVersionInterval.h"
#include "model/ApplicationSettings.h"
#include "model/ApplicationUpdate.h"
#include "model/ApplicationUpdateInfo.h"
#include "model/AvailableUpdate.h"
#include "model/Configuration.h"
#include "model/ConfigurationsContainer.h"
#include "model/ConfigurationsSubContainer.h"
#include "model/CoreConfiguration.h"
#include "model/DFUHelpDocumentChinese.h"
#include "model/DeviceModel.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionChinese.h"
#include "model/DeviceOptionCustomData.h"
#include "model/DeviceSettings.h"
#include "model/DeviceSubOption.h"
#include "model/Driver.h"
#include "model/ExternalFlashFirmware.h"
#include "model/Firmware.h"
#include "model/FirmwareContent.h"
#include "model/OS.h"
#include "model/StatisticsRecord.h"
#include "model/TalvoButton.h"
#include "model/TalvoButtonChinese.h"
#include "model/TalvoButtonCustomData.h"
#include "model/WordData.h"
#include "model/ZyrDeviceStatistics.h"
#include "model/ZyrFirmwareUpdateStatistics.h"
#include "model/ZyrProductStatistics.h"
#include "model/ZyrUser.h"

// One JSON object per record type with every stored key set to a value other than its default, as
// the service writes it.
template <typename T>
nlohmann::json Sample();

namespace samples {
// Malformed text throws nlohmann's parse_error, so a typing slip in a sample ends the test that
// asked for it instead of yielding a partial object.
inline nlohmann::json Parse(const char* text) { return nlohmann::json::parse(text); }
}  // namespace samples

// A full specialisation is an ordinary function, so each one here needs its own inline; without
// it, two test sources including this header would define the same symbol twice.
template <>
inline nlohmann::json Sample<WordData>() {
    return samples::Parse(R"({"Word": "0a1f", "IsBitValue": true})");
}

template <>
inline nlohmann::json Sample<Configuration>() {
    // The raw string may run over several lines because the line breaks fall between tokens, where
    // JSON ignores whitespace; a break inside a quoted value would be a parse error.
    auto json = samples::Parse(R"({"PSKey": 586, "Method": 1, "WordShift": 2, "GroupIndex": 3,
        "PSKeyDataString": "0001 00ff"})");
    // The nested record is put in as an object, not as text: operator[] adds the missing key and
    // the assignment fills it.
    json["WordValue"] = Sample<WordData>();
    return json;
}

template <>
inline nlohmann::json Sample<ConfigurationsSubContainer>() {
    // nlohmann reads a braced list as an object when each element is a pair that starts with a
    // string, as the outer one does here. The inner braces hold one object, not such a pair, so
    // they become an array of one.
    return {{"SubOptionName", "On"}, {"Configurations", {Sample<Configuration>()}}};
}

template <>
inline nlohmann::json Sample<ConfigurationsContainer>() {
    // The lists have different lengths, one entry under StateSubOptions and two under
    // ValueSubOptions, so a reader that mixes up the two keys or stops after the first entry gives
    // a different result.
    return {
        {"Type", 3},
        {"TalvoButtonName", "Voice"},
        {"DeviceOptionName", "Tone"},
        {"Configurations", {Sample<Configuration>()}},
        {"StateSubOptions", {Sample<ConfigurationsSubContainer>()}},
        {"ValueSubOptions", {Sample<ConfigurationsSubContainer>(), Sample<ConfigurationsSubContainer>()}}};
}

template <>
inline nlohmann::json Sample<Adk>() {
    // Two kinds of list sit side by side: PSKeysToBackupString is a string whose characters happen
    // to be JSON, while AdkVersionIntervalsIds is a real array. Dropping the quotes of the first
    // would change its JSON type.
    return samples::Parse(R"({"AdkId": 7, "IsEnabled": true, "PSKeyManufacturer": 10, "PSKeyProduct": 11,
        "PSKeysToBackupString": "[1, 2, 100]", "ConfigurationsString": "[]", "VersionString": "3.1.2",
        "AdkVersionIntervalsIds": [1, 2]})");
}

template <>
inline nlohmann::json Sample<AdkVersionInterval>() {
    // A raw string leaves the backslashes in place for the JSON parser, which turns them into
    // plain quotes. The stored value is therefore the text {"MinInterval": null}, still a string
    // and not a nested object.
    return samples::Parse(R"({"AdkVersionIntervalId": 3, "VersionIntervalString": "{\"MinInterval\": null}",
        "CoreConfigurationId": 4, "AdkId": 7})");
}

template <>
inline nlohmann::json Sample<ApplicationSettings>() {
    // The intervals differ by small amounts (3601, 3602, 86401) so that two fields read from each
    // other's key show up. Priority is negative to cover the sign, and the documents contain 0 and
    // 255, the two ends of a byte, which would expose code that stops at a zero byte or treats
    // bytes as signed.
    return samples::Parse(R"({"ApplicationSettingsId": 1, "Name": "Mac", "ProductVersionTypeInt": 3,
        "IsEnabled": true, "Priority": -2, "DatabaseCheckOption": 301, "SoftwareUpdateCheckCriticalOption": 3601,
        "SoftwareUpdateNextCheckCriticalOption": 86401, "DriverUpdateCheckOption": 3602,
        "DeleteFirmwaresTimeout": 21, "IsShowFirmwareDownloadError": true, "IsShowDriverDownloadError": true,
        "DisplayUpdatesNotificationsOptionInt": 2, "VersionIntervalsString": "[]", "LogLevelInt": 5,
        "FirmwareVersionFormatsString": "[]", "ReadMeDocument": [123, 92, 0], "ReadMeDocumentName": "Readme.rtf",
        "TroubleshootingDocument": [255], "TroubleshootingDocumentName": "Troubleshooting.rtf",
        "IsLogEncrypted": true, "OperatingSystemsIds": [5]})");
}

template <>
inline nlohmann::json Sample<ApplicationUpdate>() {
    return samples::Parse(R"({"ApplicationUpdateId": 9, "ProductVersionTypeInt": 3, "IsEnabled": true,
        "IsCritical": true, "CriticalMessage": "Update now.", "URLApplicationUpdate": "https://example.test/a",
        "VersionString": "104.2.0", "ReleaseNoteDocument": [1, 2, 255], "ReleaseNoteDocumentName": "Notes.rtf",
        "OperatingSystemsIds": [5, 6]})");
}

template <>
inline nlohmann::json Sample<ApplicationUpdateInfo>() {
    // Starts from the full update and takes one key away, so any key added to that sample arrives
    // here as well; one that this record does not store must be erased too. Erasing a key that is
    // absent does nothing, so a renamed key would slip through unnoticed.
    auto json = Sample<ApplicationUpdate>();
    json.erase("OperatingSystemsIds");
    return json;
}

template <>
inline nlohmann::json Sample<Driver>() {
    // The ids agree with the OS sample in both directions: this is driver 4 naming system 5, and
    // that is system 5 naming driver 4.
    return samples::Parse(R"({"DriverId": 4, "Name": "Zyr Generic driver", "Is64BitDriver": true,
        "IsEnabled": true, "DriverArchive": [80, 75, 3, 4], "DriverArchiveName": "driver.zip",
        "ReleaseNoteDocument": [7], "ReleaseNoteDocumentName": "Driver.rtf", "VersionString": "2.9.3",
        "CoreConfigurationsIds": [1], "OperatingSystemsIds": [5]})");
}

template <>
inline nlohmann::json Sample<AvailableUpdate>() {
    // All three payloads are filled at once although TypeInt holds a single value, so the object
    // exercises each nested record in one pass.
    return {{"TypeInt", 3},
            {"DriverData", Sample<Driver>()},
            {"ApplicationUpdateData", Sample<ApplicationUpdate>()},
            {"ApplicationUpdateInfoData", Sample<ApplicationUpdateInfo>()}};
}

template <>
inline nlohmann::json Sample<CoreConfiguration>() {
    // ProductId is the largest unsigned 16-bit number; held in a signed 16-bit field it would come
    // back as -1. The id lists share no number, so swapped lists are noticed. They are not links
    // to the other samples: DriversIds says 5, while the driver sample has id 4.
    return samples::Parse(R"({"CoreConfigurationId": 1, "VendorId": 2578, "ProductId": 65535, "ModeInt": 6,
        "DeviceModelsIds": [1], "DeviceSettingsIds": [2, 3], "FirmwaresIds": [4], "DriversIds": [5],
        "StatisticsRecordsIds": [6], "AdkVersionIntervalsIds": [7]})");
}

template <>
inline nlohmann::json Sample<DFUHelpDocumentChinese>() {
    // The document begins with a zero byte, so handling it as a C string would leave nothing of
    // it.
    return samples::Parse(
        R"({"DeviceModelId": 1, "DFUHelpDocumentChineseId": 2, "DFUHelpChineseDocument": [0, 1]})");
}

template <>
inline nlohmann::json Sample<DeviceModel>() {
    // After parsing, FriendlyNamesString is the text ["Talvo"], a list kept inside a string. The
    // two help documents hold different bytes, 1 and 2, so that one cannot stand in for the other.
    return samples::Parse(R"({"DeviceModelId": 1, "Name": "Talvo 8", "ReleasedName": "Talvo Eight",
        "IsEnabled": true, "DFUHelpDocument": [1], "DFUHelpDocumentLocalization": [2], "DFUHelpDocumentName": "h.rtf",
        "IconBytes": [137, 80, 78, 71], "IconFileName": "t8.png", "FriendlyNamesString": "[\"Talvo\"]",
        "FriendlyNamesNotContainsString": "[\"Lite\"]", "ReadFirmwareVersionKey": [2, 16, 0],
        "CoreConfigurationsIds": [1, 2]})");
}

template <>
inline nlohmann::json Sample<DeviceSubOption>() {
    return samples::Parse(
        R"({"Name": "High", "NameLocalized": "Hoch", "UserPrompt": "Sure?", "IsDefault": true})");
}

template <>
inline nlohmann::json Sample<DeviceOption>() {
    // IconBytes is an empty array here, whereas the button sample has a byte in it, so both the
    // empty and the filled form of that key are covered.
    auto json = samples::Parse(R"({"DeviceOptionId": 3, "Name": "Tone", "NameLocalized": "Ton",
        "Description": "Prompt tone", "DescriptionLocalized": "Ton", "IsOptionEnabled": true,
        "StateSubOptionsString": "[]", "ValueSubOptionsString": "[]", "IconBytes": [], "IconFileName": "tone.png",
        "IsEnabled": true, "StateSubOptionSelectedIndex": 1, "ValueSubOptionSelectedIndex": 0,
        "DeviceSettingsIds": [2]})");
    // Both selections get the same sub-option, so comparing these two values cannot reveal swapped
    // keys; the indexes above, 1 and 0, do differ.
    json["StateSubOptionSelected"] = Sample<DeviceSubOption>();
    json["ValueSubOptionSelected"] = Sample<DeviceSubOption>();
    return json;
}

template <>
inline nlohmann::json Sample<DeviceOptionChinese>() {
    // The names are outside ASCII and nlohmann accepts only valid UTF-8, so this header has to be
    // saved and compiled as UTF-8 or the parse throws.
    return samples::Parse(R"({"DeviceOptionChineseId": 1, "DeviceOptionId": 3, "NameChinese": "提示音",
        "DescriptionChinese": "说明", "StateSubOptionsStringChinese": "[]", "ValueSubOptionsStringChinese": ""})");
}

template <>
inline nlohmann::json Sample<DeviceOptionCustomData>() {
    return samples::Parse(R"({"DeviceOptionId": 3, "IsEnabled": true, "Description": "Own",
        "StateSubOptionsString": "[]", "ValueSubOptionsString": "[{}]"})");
}

template <>
inline nlohmann::json Sample<DeviceSettings>() {
    // The four descriptions are single, different letters, which makes a mix-up among these
    // similar keys visible. DFUFileNameFormatString becomes the text [["a"]], a list within a
    // list, still stored as one string.
    return samples::Parse(
        R"({"DeviceSettingsId": 2, "ApplySettingsOptionInt": 1, "IsDisplayIfHIDDevice": true,
        "HasClearPairingMemory": true, "HasA2DPCfg": true, "HasMultipointCfg": true, "HasBackupRestore": true,
        "IsDefaultSettings": true, "IsEnabled": true, "DefaultA2DPChoiceInt": 1, "DefaultMultipointChoiceInt": 2,
        "VersionIntervalsString": "[]", "DFUFileNameFormatString": "[[\"a\"]]", "EraseFileNameFormatString": "[]",
        "TalvoButtonsEnabledString": "[]", "DeviceOptionsEnabledString": "[]", "A2DPOptionDescription": "A",
        "MultipointOptionDescription": "M", "ClearPairingMemoryOptionDescription": "C",
        "RestoreOptionDescription": "R", "CoreConfigurationsIds": [1], "TalvoButtonIds": [1, 2],
        "DeviceOptionIds": [3]})");
}

template <>
inline nlohmann::json Sample<ExternalFlashFirmware>() {
    // PSKeyEF and PSKeyEFVersion are neighbouring numbers, 650 and 651, so that one read for the
    // other is caught. EFChipVersion is text while EFVersion is a number, and the quotes keep that
    // difference.
    return samples::Parse(
        R"({"ExternalFlashFirmwareId": 1, "FirmwareId": 4, "Name": "ef.bin", "IsEnabled": true,
        "URLReleaseNote": "https://example.test/n", "ExternalFlashFileType": "bin", "IsPSKeyEFConfigured": true,
        "PSKeyEF": 650, "EFChipVersion": "1", "IsPSKeyEFVersionConfigured": true, "PSKeyEFVersion": 651,
        "PSKeyEFVersionWordShift": 1, "EFVersion": 12, "EFFile": [0, 255]})");
}

template <>
inline nlohmann::json Sample<Firmware>() {
    // DFUFile has bytes and EraseFile is an empty array, which is not the same JSON as a null or a
    // missing key.
    return samples::Parse(R"({"FirmwareId": 4, "Name": "fw", "EraseName": "erase", "IsEnabled": true,
        "URLReleaseNote": "https://example.test/r", "DFUFile": [1, 2], "EraseFile": [], "VersionString": "2.1.5",
        "VersionIntervalsString": "[]", "TwoStepIntervalsString": "[]", "FirmwareFilePath": "/tmp/a.dfu",
        "EraseFilePath": "/tmp/e.dfu", "CoreConfigurationsIds": [1], "NameMessageHelpDocumentConnect": "c.rtf",
        "NameMessageHelpDocumentAfterUpdate": "a.rtf", "MessageHelpDocumentConnect": [3],
        "MessageHelpDocumentAfterUpdate": [4], "MessageVersionIntervalsString": "[]"})");
}

template <>
inline nlohmann::json Sample<FirmwareContent>() {
    return samples::Parse(R"({"Dfu": [1], "Erase": [], "EF": [2, 3]})");
}

template <>
inline nlohmann::json Sample<OS>() {
    return samples::Parse(R"({"OSId": 5, "Name": "El Capitan", "MajorVersion": 10, "MinorVersion": 11,
        "OSTypeInt": 2, "DriversIds": [4], "ApplicationsSettingsIds": [1], "ApplicationUpdatesIds": [9]})");
}

template <>
inline nlohmann::json Sample<TalvoButton>() {
    // Keys are matched letter by letter, so NameVisiable, DescriptionVisiable and the underscore
    // of _IsSelected must stay as spelled; a tidied name would be a different key.
    return samples::Parse(R"({"TalvoButtonId": 1, "Name": "Voice", "NameVisiable": "Voice dial",
        "Description": "Dial by voice", "IsSupportsTextField": true, "IsDefault": true,
        "DescriptionVisiable": "Dial", "IconBytes": [1], "IconFileName": "v.png", "TextField": "123",
        "_IsSelected": true, "IsEnabled": true, "IsOnlyNumbersTextField": true, "IsTextFieldEnabled": true,
        "DeviceSettingsIds": [2]})");
}

template <>
inline nlohmann::json Sample<TalvoButtonChinese>() {
    return samples::Parse(
        R"({"TalvoButtonId": 1, "TalvoButtonChineseId": 2, "Name": "语音", "Description": "拨号"})");
}

template <>
inline nlohmann::json Sample<TalvoButtonCustomData>() {
    return samples::Parse(
        R"({"TalvoButtonId": 1, "IsEnabled": true, "IsOnlyNumbersTextField": true, "Description": "Own"})");
}

template <>
inline nlohmann::json Sample<ZyrFirmwareUpdateStatistics>() {
    // Count agrees with the two entries of UpdatesDateTime; change them together. The times carry
    // their offset as +0000, without a colon.
    return samples::Parse(R"({"OldFirmware": "1.0", "NewFirmware": "2.0", "Count": 2,
        "UpdatesDateTime": ["2016-03-01T12:30:00+0000", "2016-05-04T10:20:30+0000"]})");
}

template <>
inline nlohmann::json Sample<ZyrProductStatistics>() {
    // ProductVersion is an object with its own StringVersion key, unlike the plain VersionString
    // text found in other samples.
    return samples::Parse(R"({"ProductVersionType": 3, "ProductVersion": {"StringVersion": "104.1.0"},
        "ProductName": "Corvane Updater", "BackupOption": 1, "RunOnStartupOption": false,
        "SoftwareUpdateCheckOption": 5, "FirmwareUpdateCheckOption": 6,
        "FirstActivityDateTime": "2016-03-01T12:30:00+0000", "LastActivityDateTime": "2016-05-04T10:20:30+0000"})");
}

template <>
inline nlohmann::json Sample<ZyrDeviceStatistics>() {
    auto json = samples::Parse(R"({"DeviceId": "1 2 3", "FWVersion": {"StringVersion": "2.1"},
        "MultipointOption": 0, "A2DPOption": 1, "LastActivityDateTime": "2016-05-04T10:20:30+0000",
        "DeviceModelId": 1, "TalvoButtonId": 2})");
    // array() asks for a list outright. With one element in bare braces, compilers have differed
    // on whether the result is an array of one or just a copy of the element.
    json["FirmwareUpdates"] = nlohmann::json::array({Sample<ZyrFirmwareUpdateStatistics>()});
    return json;
}

template <>
inline nlohmann::json Sample<ZyrUser>() {
    // 47.5 and -8.25 are exact in binary floating point, so they survive a round trip and can be
    // compared for equality; a value such as 47.1 would be rounded. The negative one also covers
    // the sign.
    auto json =
        samples::Parse(R"({"ZyrUserId": 8, "Name": "Ann", "IpAddress": "192.0.2.1", "Country": "Nowhere",
        "CountryCode": "NW", "Region": "North", "RegionCode": "N", "City": "Town", "TimeZone": "UTC",
        "Latitude": 47.5, "Longitude": -8.25, "ZyrProductsString": "[]", "ZyrDevicesString": "[]",
        "DefaultBrowser": "Browser", "DefaultBrowserVersionString": "9.1"})");
    json["OperatingSystem"] = Sample<OS>();
    return json;
}
