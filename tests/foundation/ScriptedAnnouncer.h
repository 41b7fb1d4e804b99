/*
 * Stands in for the user interface in tests: notifications, menu refreshes and message boxes are
 * recorded instead of shown. A test queues button indexes with Answer() beforehand, the code under
 * test calls the overridden methods, and the test then reads copies of the records. One mutex
 * guards all of that state, so calls may come from several threads.
 */
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/UserAnnouncer.h"
#include "platform/dispatch/RunLoop.h"

// A presenter that records what it is asked to show and answers message boxes from a script.
class ScriptedAnnouncer final : public UserAnnouncer {
  public:
    // One call of RunMessageBox: its arguments, and whether it came from the main thread.
    struct Box {
        std::string messageText;
        std::optional<std::string> informativeText;
        std::vector<std::string> buttons;
        bool onMainThread = false;
        std::size_t defaultButton = 0;
    };

    void ShowNotification(const std::string& text) override {
        std::lock_guard guard(mutex_);
        banners_.push_back(text);
    }
    void RefreshNotifyMenu() override {
        std::lock_guard guard(mutex_);
        ++menuRefreshes_;
    }
    std::size_t RunMessageBox(const std::string& messageText,
                              const std::optional<std::string>& informativeText,
                              const std::vector<std::string>& buttons, std::size_t defaultButton) override {
        // Copied under the lock but run without it, because the work may call this object's own
        // methods and the mutex is not recursive. The box is recorded by then, and an answer
        // queued by the work can still serve this very box.
        std::function<void()> whileOpen;
        {
            std::lock_guard guard(mutex_);
            boxes_.push_back(
                {messageText, informativeText, buttons, platform::RunLoop::IsMainThread(), defaultButton});
            whileOpen = whileOpen_;
        }
        if (whileOpen) whileOpen();
        std::lock_guard guard(mutex_);
        // Without a scripted answer the first button is chosen, whatever defaultButton says.
        if (answers_.empty()) return 0;
        const std::size_t answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    // Runs while a box is open, before it answers (say, the program's end closing it).
    void WhileOpen(std::function<void()> work) {
        // The work stays set and runs again for each later box until it is replaced; an empty
        // function switches it off.
        std::lock_guard guard(mutex_);
        whileOpen_ = std::move(work);
    }

    void Answer(std::size_t buttonIndex) {
        // Answers are used first in, first out, one for each box.
        std::lock_guard guard(mutex_);
        answers_.push_back(buttonIndex);
    }
    std::vector<std::string> Banners() const {
        std::lock_guard guard(mutex_);
        return banners_;
    }
    std::vector<Box> Boxes() const {
        std::lock_guard guard(mutex_);
        return boxes_;
    }
    int MenuRefreshes() const {
        std::lock_guard guard(mutex_);
        return menuRefreshes_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> banners_;
    std::vector<Box> boxes_;
    std::deque<std::size_t> answers_;
    std::function<void()> whileOpen_;
    int menuRefreshes_ = 0;
};
