#pragma once

#include <string>

// The process-wide settings and state object.
class GlobalInfo {
  public:
    static GlobalInfo& SharedInstance();

    GlobalInfo(const GlobalInfo&) = delete;
    GlobalInfo& operator=(const GlobalInfo&) = delete;

    // The string cipher of log lines and of the `AppData` setting.
    std::string EncryptString(const std::string& text) const;
    std::string DecryptString(const std::string& text) const;

    // The cipher's pass phrase, a setting whose default is the phrase the application always used.
    std::string StringCipherPassPhrase() const;
    void SetStringCipherPassPhrase(const std::string& passPhrase);

  private:
    GlobalInfo() = default;
};
