#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/RecordFields.h"
#include "ui/dialogs/WindowController.h"

class QCheckBox;
class QPushButton;
class QTextEdit;
class SimpleDevice;

// What the three message windows share (the firmware message, the after-update message and the DFU
// prompt): an RTF document from the service shown in a text view and kept as a file in its folder, a
// box asking not to show it to this headset again, and an owner's reference that the window clears
// one second after the user closed it.
class MessageWindowController : public WindowController {
  public:
    std::shared_ptr<SimpleDevice> CurrentDevice() const;

    // The OK button: applies the box and closes the window.
    void OKButtonClicked();

    static constexpr double kReleaseSeconds = 1.0;

  protected:
    // `className` and `flagWord` begin the window's log lines ("DFUPromptViewController",
    // "IsShowDFUPrompt").
    MessageWindowController(const char* className, const char* flagWord);

    void SetCurrentDevice(std::shared_ptr<SimpleDevice> device);
    // Closes the window from any thread, on the main queue; the owner clears its reference itself.
    void CloseOnMainQueue();

    // The outlets of the interface file.
    virtual QTextEdit* TextView() const = 0;
    virtual QCheckBox* DontShowBox() const = 0;
    virtual QPushButton* OkButton() const = 0;
    // The document to show, and where it is kept; none when the record names no plain file name.
    virtual SharedBytes Document() = 0;
    virtual std::optional<std::string> DocumentPath() = 0;
    // Stores "don't show again" for the headset named `name` (the box was on).
    virtual void StoreDontShow(const std::string& name) = 0;
    // Clears the owner's reference to this window, when it still holds this window (main thread).
    virtual void ReleaseReference() = 0;

    // Fills the text view and writes the document's file; run by LoadInterface after the outlets.
    void awakeFromNib();
    // The user's close button: the owner's reference goes a second later; the box is not looked at.
    bool windowShouldClose() override;
    void ScheduleRelease();

    const char* const className_;
    const char* const flagWord_;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<SimpleDevice> currentDevice_;
};
