/*
 * Builds the application's user messages from localised strings and fills the placeholders in
 * message texts. Each row of kKinds ties a MessageType to the stem of its string keys, a Shape
 * that decides which keys are looked up and which fields they fill, and the way the message is
 * shown. The Language constructor walks the rows once, has Build turn each into a Message and
 * stores it by type, so GetMessage later only reads. Instance creates the shared table on first
 * use with the platform's lookup, while Message::Format works on the text it is given and touches
 * no table.
 */
#include "foundation/Message.h"

#include "platform/store/Localization.h"

namespace {

// Which texts of a kind are looked up, and under which keys (the kind's name, + "Title", + "Main").
enum class Shape {
    // Build makes no lookup for this shape and does not use the row's useClass; the message keeps
    // the default Unknown.
    Empty,   // none
    // The bare name is the key: Warning looks up "Warning" into Main, and Title and MainPart stay
    // empty.
    Single,  // Main from the name
    // The key is the bare name with no "Title" added: RestoreQuestion looks up "RestoreQuestion"
    // into Title, and Main stays empty.
    Title,   // Title from the name
    // DFUExit, for example, takes Title from "DFUExitTitle" and Main from "DFUExitMain".
    Dialog,  // Title from name + "Title", Main from name + "Main"
    // The keys are formed as for Dialog but fill other fields: for DetectFailed,
    // "DetectFailedTitle" goes to Main and "DetectFailedMain" to MainPart, while Title stays
    // empty.
    Pair,    // Main from name + "Title", MainPart from name + "Main": two banners
};

// One row of kKinds. Rows are found by type, not by position, so their order is free, but each
// type needs a row of its own. The assertion after the table compares only the number of rows with
// kMessageTypeCount: a repeated type would still pass it, emplace would keep the first of the two
// rows, and GetMessage would throw for the type left without one.
struct Kind {
    // Becomes the key of the message in Language's map.
    MessageType type;
    // Stem of the string keys, so it has to follow the spelling used in the string tables.
    // Renaming it here alone makes the lookup miss, and the user then sees the key itself.
    const char* name;
    Shape shape;
    // Copied into the message unchanged and chosen independently of shape:
    // CloseMainWindowForHIDDevice is a MessageBox with Shape::Single, so its text is in Main and
    // its Title is empty.
    MessageUseClass::Value useClass;
};

// clang-format off
constexpr Kind kKinds[] = {
        {MessageType::Unknown, "Unknown", Shape::Empty, MessageUseClass::Unknown},
        {MessageType::DFUMode, "DFUMode", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DevUnplug, "DevUnplug", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::Warning, "Warning", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DevUnknown, "DevUnknown", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::NewFWBad, "NewFWBad", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::NewFWNotFound, "NewFWNotFound", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::Error, "Error", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::Wait, "Wait", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::Fail, "Fail", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DFUVerifying, "DFUVerifying", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DevReset, "DevReset", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DFUSuccess, "DFUSuccess", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DFUExit, "DFUExit", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::DFUQuestion, "DFUQuestion", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::DFUNoConnect, "DFUNoConnect", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::CheckCurrentVersionQuestion, "CheckCurrentVersionQuestion", Shape::Title, MessageUseClass::MessageBox},
        {MessageType::ClearPairingTableQuestion, "ClearPairingTableQuestion", Shape::Title, MessageUseClass::MessageBox},
        {MessageType::RestoreQuestion, "RestoreQuestion", Shape::Title, MessageUseClass::MessageBox},
        {MessageType::RestoreSuccess, "RestoreSuccess", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::RestoreFail, "RestoreFail", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::ClearPairingTableSuccess, "ClearPairingTableSuccess", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::ClearPairingTableFail, "ClearPairingTableFail", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DeviceConfigurationSuccess, "DeviceConfigurationSuccess", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DeviceConfigurationFailed, "DeviceConfigurationFailed", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::PSKeyExit, "PSKeyExit", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::NewProductVersionAvailableQuestion, "NewProductVersionAvailableQuestion", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::CorruptedCurrentFirmwareVersion, "CorruptedCurrentFirmwareVersion", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::InstallDriversFailed, "InstallDriversFailed", Shape::Pair, MessageUseClass::ToolTip},
        {MessageType::InstallDriversInProgress, "InstallDriversInProgress", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::InstallDriversSuccessful, "InstallDriversSuccessful", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::DetectFailed, "DetectFailed", Shape::Pair, MessageUseClass::ToolTip},
        {MessageType::InstallDriversSuccessfulReboot, "InstallDriversSuccessfulReboot", Shape::Pair, MessageUseClass::ToolTip},
        {MessageType::NoInternetConnection, "NoInternetConnection", Shape::Pair, MessageUseClass::ToolTip},
        {MessageType::StatusReconfiguring, "StatusReconfiguring", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::StatusDownloading, "StatusDownloading", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::StatusVerifying, "StatusVerifying", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::PutDFUManuallyPrompt, "PutDFUManuallyPrompt", Shape::Single, MessageUseClass::ToolTipAndSingleMain},
        {MessageType::SoftwareVersionDetected, "SoftwareVersionDetected", Shape::Single, MessageUseClass::ToolTipAndSingleMain},
        {MessageType::CriticalMessageDefault, "CriticalMessageDefault", Shape::Pair, MessageUseClass::ToolTipAndSingleMain},
        {MessageType::DriverUpdateDetected, "DriverUpdateDetected", Shape::Single, MessageUseClass::ToolTipAndSingleMain},
        {MessageType::RememberMeInAHour, "RememberMeInAHour", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::RememberMeInADay, "RememberMeInADay", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::RememberMeInAWeek, "RememberMeInAWeek", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::RememberMeInAMonth, "RememberMeInAMonth", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DownloadUpdateNow, "DownloadUpdateNow", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::NewFirmwareIsAvailableFor, "NewFirmwareIsAvailableFor", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::NewFirmwareVersionDetectedIs, "NewFirmwareVersionDetectedIs", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::InternetConnectionRestored, "InternetConnectionRestored", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::FirmwareFileDownloadFail, "FirmwareFileDownloadFail", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::DriverDownloadFail, "DriverDownloadFail", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::LatestSoftwareIsAlreadyInstalled, "LatestSoftwareIsAlreadyInstalled", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::ApplicationUpdateIsAvailable, "ApplicationUpdateIsAvailable", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::DriverUpdateIsAvailable, "DriverUpdateIsAvailable", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::UnableToFindTheDriver, "UnableToFindTheDriver", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::NoDefaultBrowserFound, "NoDefaultBrowserFound", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::ReleaseNoteLinkIsIncorrect, "ReleaseNoteLinkIsIncorrect", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::NewProductVersionForDatabaseAvailable, "NewProductVersionForDatabaseAvailable", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::UpdateLinkIsIncorrect, "UpdateLinkIsIncorrect", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::AutomaticDownloadIsNotValid, "AutomaticDownloadIsNotValid", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::CloseAppQuestion, "CloseAppQuestion", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::DatabaseReadDelay, "DatabaseReadDelay", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::PutDFUManuallyUpgradePrompt, "PutDFUManuallyUpgradePrompt", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DisconnectDFUMode, "DisconnectDFUMode", Shape::Pair, MessageUseClass::ToolTip},
        {MessageType::SwitchToClassicDFUDeviceConfigurationFailed, "SwitchToClassicDFUDeviceConfigurationFailed", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::UnableToResetTheDeviceAfterConfiguration, "UnableToResetTheDeviceAfterConfiguration", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::DeviceConfigurationExitSaveQuestion, "DeviceConfigurationExitSaveQuestion", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::A2DPOptionDescription, "A2DPOptionDescription", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::MultipointOptionDescription, "MultipointOptionDescription", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::ClearPairingMemoryOptionDescription, "ClearPairingMemoryOptionDescription", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::RestoreOptionDescription, "RestoreOptionDescription", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::TalvoTextFieldRequired, "TalvoTextFieldRequired", Shape::Title, MessageUseClass::MessageBox},
        {MessageType::DFUHelpDocumentPrompt, "DFUHelpDocumentPrompt", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::NotificationUpdateProcessCheck, "NotificationUpdateProcessCheck", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::NotificationDeviceConfigurationCheck, "NotificationDeviceConfigurationCheck", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::DoNotDisconnectDevice, "DoNotDisconnectDevice", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::CloseMainWindowForHIDDevice, "CloseMainWindowForHIDDevice", Shape::Single, MessageUseClass::MessageBox},
        {MessageType::DriverLoadFailed, "DriverLoadFailed", Shape::Pair, MessageUseClass::ToolTip},
        {MessageType::StatusReconfiguringEF, "StatusReconfiguringEF", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::StatusDownloadingEF, "StatusDownloadingEF", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::StatusVerifyingEF, "StatusVerifyingEF", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::EFErrorLastPartition, "EFErrorLastPartition", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::CFMode, "CFMode", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::FileNotFound, "FileNotFound", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DecryptionKeyError, "DecryptionKeyError", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DecryptionFileError, "DecryptionFileError", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::SignatureError, "SignatureError", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::Custom, "Custom", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::OSIsNotSupported, "OSIsNotSupported", Shape::Single, MessageUseClass::ToolTip},
        {MessageType::Yes, "Yes", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::No, "No", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::DFUQuestionModelUntold, "DFUQuestionModelUntold", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::DFUQuestionModelUntoldElsewhere, "DFUQuestionModelUntoldElsewhere", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::UpdatedElsewhere, "UpdatedElsewhere", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::UpdateNotRecordedDiskFull, "UpdateNotRecordedDiskFull", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::UpdateNotRecorded, "UpdateNotRecorded", Shape::Dialog, MessageUseClass::MessageBox},
        {MessageType::CustomFirmwareForAnotherDevice, "CustomFirmwareForAnotherDevice", Shape::Single, MessageUseClass::SingleMain},
        {MessageType::ConfigFileSetAside, "ConfigFileSetAside", Shape::Single, MessageUseClass::ToolTipAndSingleMain},
        {MessageType::ServiceNotTrusted, "ServiceNotTrusted", Shape::Single, MessageUseClass::ToolTipAndSingleMain},
        {MessageType::ServiceSentElsewhere, "ServiceSentElsewhere", Shape::Single, MessageUseClass::ToolTipAndSingleMain},
        {MessageType::IdentifyingHeadset, "IdentifyingHeadset", Shape::Single, MessageUseClass::SingleMain},};
// clang-format on
static_assert(std::size(kKinds) == kMessageTypeCount);

// Gives the first key of the Dialog and Pair shapes. Shape::Title does not come through here, as
// its key is the bare name.
std::string TitleKey(const Kind& kind) {
    // This one key has always been spelt with a double "l".
    if (kind.type == MessageType::NewProductVersionForDatabaseAvailable)
        return "NewProductVersionForDatabaseAvailableTitlle";
    // The conversion to std::string is needed because a character pointer and a literal cannot be
    // joined with +. "DFUExit" gives "DFUExitTitle".
    return std::string(kind.name) + "Title";
}

// Turns one row into a finished message, calling lookup zero, one or two times depending on the
// shape. The texts are stored as looked up, with placeholders still in them; Format is applied
// later by whoever shows the message.
Message Build(const Kind& kind, const Language::Lookup& lookup) {
    // A std::string copy, so that it can be passed to lookup as it is and joined with "Main"
    // below.
    const std::string name = kind.name;
    switch (kind.shape) {
        case Shape::Empty:
            // All three texts are empty and UseClass is Unknown, so a caller can still fetch this
            // kind without an exception.
            return Message();
        case Shape::Single:
            return Message::initWithMain(lookup(name), kind.useClass);
        case Shape::Title:
            return Message::initWithTitle(lookup(name), kind.useClass);
        case Shape::Dialog:
            // The order in which the two lookups run is unspecified in C++, so a lookup must not
            // depend on being asked for the title first.
            return Message::initWithTitle(lookup(TitleKey(kind)), lookup(name + "Main"), kind.useClass);
        case Shape::Pair:
            // The overload with two texts puts the first in Main and the second in MainPart, so
            // the text under the "Main" key ends up in MainPart and not in Main.
            return Message::initWithMain(lookup(TitleKey(kind)), lookup(name + "Main"), kind.useClass);
    }
    // Reached only if shape holds none of the enumerators. The switch has no default, which lets
    // compilers warn when a new Shape is not handled.
    return Message();
}

}  // namespace

// Used for Shape::Dialog. The texts are taken by value and moved into place, so a temporary from
// the lookup is not copied again. MainPart stays empty.
Message Message::initWithTitle(std::string title, std::string main, MessageUseClass useClass) {
    Message message;
    message.Title = std::move(title);
    message.Main = std::move(main);
    message.UseClass = useClass;
    return message;
}

// Used for Shape::Single; Title and MainPart keep their empty defaults.
Message Message::initWithMain(std::string main, MessageUseClass useClass) {
    Message message;
    message.Main = std::move(main);
    message.UseClass = useClass;
    return message;
}

// Used for Shape::Pair. Both texts are strings, so swapping the arguments would compile and
// silently exchange the two banners.
Message Message::initWithMain(std::string main, std::string mainPart, MessageUseClass useClass) {
    Message message;
    message.Main = std::move(main);
    message.MainPart = std::move(mainPart);
    message.UseClass = useClass;
    return message;
}

// Used for Shape::Title; the single text goes to Title, and Main stays empty, unlike in the
// one-text initWithMain.
Message Message::initWithTitle(std::string title, MessageUseClass useClass) {
    Message message;
    message.Title = std::move(title);
    message.UseClass = useClass;
    return message;
}

// Makes one pass from left to right, copying ordinary characters and replacing placeholders.
// Arguments are appended to the result and never scanned again, so an argument holding "%@" comes
// out as "%@". For example, "%2$@ of %1$@" with the arguments "10" and "3" gives "3 of 10".
std::string Message::Format(std::string_view format, const std::vector<std::string>& arguments) {
    std::string text;
    // The extra 32 characters are room for the arguments; longer ones just make the string grow.
    text.reserve(format.size() + 32);
    // Index of the argument the next "%@" takes. Numbered placeholders do not move it: "%2$@ %@"
    // with "a" and "b" gives "b a".
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A "%" as the last character has nothing after it and is copied, so "100%" stays "100%".
        // This test also keeps the reads of format[i + 1] below within the text.
        if (c != '%' || i + 1 >= format.size()) {
            text.push_back(c);
            continue;
        }
        // Both characters are consumed here, so the second "%" cannot start a placeholder: "%%@"
        // gives "%@" and takes no argument.
        if (format[i + 1] == '%') {
            text.push_back('%');
            ++i;
            continue;
        }
        if (format[i + 1] == '@') {
            // With the arguments used up nothing is added, but the placeholder is still dropped:
            // "%@-%@" with the one argument "a" gives "a-".
            if (next < arguments.size()) text += arguments[next];
            ++next;
            ++i;
            continue;
        }
        // "%N$@": the N-th argument.
        std::size_t j = i + 1;
        // The number read after the "%", counted from 1. It stays 0 when there are no digits,
        // which the test after the loop rejects.
        std::size_t position = 0;
        // Reading stops once the number reaches 1000, so it cannot exceed 9999 and cannot overflow
        // however many digits follow. In "%12345$@" it stops at 1234 with j on the "5", which is
        // not "$", so the whole sequence is kept as ordinary text.
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && position < 1000) {
            position = position * 10 + static_cast<std::size_t>(format[j] - '0');
            ++j;
        }
        // At least one digit, then "$@" in full, and a number from 1 up are required. "%$@",
        // "%0$@" and a text ending in "%1$" therefore fall through and stay as they are.
        if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@' && position >= 1) {
            // The number counts from 1 and the vector from 0, so "%1$@" reads arguments[0]. A
            // number past the end adds nothing.
            if (position <= arguments.size()) text += arguments[position - 1];
            // Puts i on the "@", and the loop's own increment then steps past it.
            i = j + 1;
            continue;
        }
        // Not a placeholder: only the "%" is copied and i has not moved, so the characters after
        // it are handled by the next rounds. "%5d" comes out as "%5d".
        text.push_back(c);
    }
    return text;
}

// Lets callers write the arguments in braces. The views are copied into strings that live until
// the other overload returns, so they need to be valid only during this call.
std::string Message::Format(std::string_view format, std::initializer_list<std::string_view> arguments) {
    return Format(format, std::vector<std::string>(arguments.begin(), arguments.end()));
}

// Performs all the lookups here and does not keep lookup, so a later change of language does not
// reach a table already built.
Language::Language(const Lookup& lookup) {
    // Sized for one entry per kind, so the map need not rehash while it is filled.
    Messages.reserve(kMessageTypeCount);
    // Goes through the rows in table order; emplace leaves an entry that already exists untouched.
    for (const Kind& kind : kKinds)
        Messages.emplace(kind.type, Build(kind, lookup));
}

// The object is allocated and never deleted, so references handed out by GetMessage stay valid
// until the process ends, even while other static objects are being destroyed. If building the
// table throws, the next call tries again.
Language& Language::Instance() {
    // Built once, whichever thread asks first; the others wait for it.
    static auto* instance =
        new Language([](const std::string& key) { return platform::store::LocalizedString(key); });
    return *instance;
}

// Throws std::out_of_range for a type without a row in kKinds. The reference points into the map
// and lives as long as this Language object; callers that fill in placeholders should format into
// a text of their own.
const Message& Language::GetMessage(MessageType type) const { return Messages.at(type); }
