#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/Enumerations.h"

// How a message is shown.
// clang-format off
class MessageUseClass {
public:
    enum Value : std::uint8_t { Unknown, ToolTip, MessageBox, SingleMain, ToolTipAndSingleMain };
    CORVANE_ENUMERATION(MessageUseClass)
    CORVANE_RAW_VALUE(MessageUseClass, 5)
};

// The kinds of user message. Only equality and hashing are used; a kind is never stored or parsed.
enum class MessageType : std::uint8_t {
        Unknown, DFUMode, DevUnplug, Warning, DevUnknown, NewFWBad, NewFWNotFound, Error, Wait, Fail,
        DFUVerifying, DevReset, DFUSuccess, DFUExit, DFUQuestion, DFUNoConnect,
        CheckCurrentVersionQuestion, ClearPairingTableQuestion, RestoreQuestion, RestoreSuccess,
        RestoreFail, ClearPairingTableSuccess, ClearPairingTableFail, DeviceConfigurationSuccess,
        DeviceConfigurationFailed, PSKeyExit, NewProductVersionAvailableQuestion,
        CorruptedCurrentFirmwareVersion, InstallDriversFailed, InstallDriversInProgress,
        InstallDriversSuccessful, DetectFailed, InstallDriversSuccessfulReboot, NoInternetConnection,
        StatusReconfiguring, StatusDownloading, StatusVerifying, PutDFUManuallyPrompt,
        SoftwareVersionDetected, CriticalMessageDefault, DriverUpdateDetected, RememberMeInAHour,
        RememberMeInADay, RememberMeInAWeek, RememberMeInAMonth, DownloadUpdateNow,
        NewFirmwareIsAvailableFor, NewFirmwareVersionDetectedIs, InternetConnectionRestored,
        FirmwareFileDownloadFail, DriverDownloadFail, LatestSoftwareIsAlreadyInstalled,
        ApplicationUpdateIsAvailable, DriverUpdateIsAvailable, UnableToFindTheDriver,
        NoDefaultBrowserFound, ReleaseNoteLinkIsIncorrect, NewProductVersionForDatabaseAvailable,
        UpdateLinkIsIncorrect, AutomaticDownloadIsNotValid, CloseAppQuestion, DatabaseReadDelay,
        PutDFUManuallyUpgradePrompt, DisconnectDFUMode, SwitchToClassicDFUDeviceConfigurationFailed,
        UnableToResetTheDeviceAfterConfiguration, DeviceConfigurationExitSaveQuestion,
        A2DPOptionDescription, MultipointOptionDescription, ClearPairingMemoryOptionDescription,
        RestoreOptionDescription, TalvoTextFieldRequired, DFUHelpDocumentPrompt,
        NotificationUpdateProcessCheck, NotificationDeviceConfigurationCheck, DoNotDisconnectDevice,
        CloseMainWindowForHIDDevice, DriverLoadFailed, StatusReconfiguringEF, StatusDownloadingEF,
        StatusVerifyingEF, EFErrorLastPartition, CFMode, FileNotFound, DecryptionKeyError,
        DecryptionFileError, SignatureError, Custom, OSIsNotSupported, Yes, No,
        // Update's question for a headset whose update was cut short and that nothing it shows tells
        // apart from another model's.
        DFUQuestionModelUntold,
        // The same for a headset at another port than the one where its update was cut short.
        DFUQuestionModelUntoldElsewhere,
        // Update refused: another application (another user's) is updating the headset.
        UpdatedElsewhere,
        // Update refused: the record an update keeps could not be written, for want of room on the disk,
        // or for another reason.
        UpdateNotRecordedDiskFull, UpdateNotRecorded,
        // A custom-firmware package refused: its image is made for another device.
        CustomFirmwareForAnotherDevice,
        // Why no catalogue is read (in the window, and as the banner of the first read that failed): the
        // configuration file was set aside, the service's certificate is not trusted, the service sent the
        // requests elsewhere. Why no headset is listed yet: a plugged headset is being identified.
        ConfigFileSetAside, ServiceNotTrusted, ServiceSentElsewhere, IdentifyingHeadset,};
// clang-format on

inline constexpr std::size_t kMessageTypeCount = 101;

// One user message: its texts (Main, MainPart, Title) and how it is shown. Texts the kind does not
// use are empty.
class Message {
  public:
    std::string Main;
    std::string MainPart;
    std::string Title;
    MessageUseClass UseClass = MessageUseClass::Unknown;

    Message() = default;
    static Message initWithTitle(std::string title, std::string main, MessageUseClass useClass);
    static Message initWithMain(std::string main, MessageUseClass useClass);
    static Message initWithMain(std::string main, std::string mainPart, MessageUseClass useClass);
    static Message initWithTitle(std::string title, MessageUseClass useClass);

    // Fills the placeholders of a message text: "%@" takes the next argument, "%N$@" the N-th (from 1),
    // "%%" is a "%". A placeholder without its argument becomes empty; other "%" sequences and the
    // arguments themselves stay as they are, so no text can act as a format of its own.
    static std::string Format(std::string_view format, const std::vector<std::string>& arguments);
    static std::string Format(std::string_view format, std::initializer_list<std::string_view> arguments);
};

// The table of user messages, looked up once in the localised string tables of the resources.
class Language {
  public:
    // Finds the text of a key; the key itself when there is none.
    using Lookup = std::function<std::string(const std::string& key)>;

    // The table in the user's preferred localisation, built on first use and never rebuilt.
    static Language& Instance();
    // A table built from `lookup` (the application's resources for Instance()).
    explicit Language(const Lookup& lookup);

    // The same object on every call for the same kind.
    const Message& GetMessage(MessageType type) const;

  private:
    std::unordered_map<MessageType, Message> Messages;
};
