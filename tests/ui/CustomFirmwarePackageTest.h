/*
 * Gives package tests a clean start and the means to write encrypted files. SetUp installs a
 * scripted announcer as the application delegate, clears the active package and makes the folder
 * that Write fills; TearDown undoes the global parts before the base fixture ends.
 */
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/GlobalInfo.h"
#include "model/CustomFirmwareModel.h"
#include "tests/foundation/ScriptedAnnouncer.h"
#include "tests/support/TestEnvironment.h"
#include "ui/dialogs/CustomFirmwareLoader.h"

// Custom-firmware packages written into a folder of the test, and the message boxes of their loading.
class CustomFirmwarePackageTest : public testsupport::CorvaneTest {
  protected:
    using Bytes = std::vector<std::uint8_t>;

    void SetUp() override {
        CorvaneTest::SetUp();
        announcer_ = std::make_shared<ScriptedAnnouncer>();
        GlobalInfo::SharedInstance().SetAppDelegate(announcer_);
        CustomFirmwareModel::SetInstance(nullptr);
        folder_ = Root() + "/package";
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        CustomFirmwareModel::SetInstance(nullptr);
        GlobalInfo::SharedInstance().SetAppDelegate(nullptr);
        CorvaneTest::TearDown();
    }

    // The cipher text of `text` under `key`, as a package file holds it.
    static Bytes Encrypted(const std::string& text, const std::string& key) {
        const auto keyBytes = CustomFirmwareLoader::KeyBytes(key);
        EXPECT_TRUE(keyBytes.has_value());
        // The same bytes serve as key and as initialisation vector, so a key text has to fit both
        // lengths.
        const auto base64 = CustomFirmwareLoader::Encrypt(text, *keyBytes, *keyBytes);
        EXPECT_TRUE(base64.has_value());
        // Encrypt returns base64 text, while the package files hold the raw bytes.
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(base64.value_or("")));
        return Bytes(bytes.begin(), bytes.end());
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = folder_ + "/" + name;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::shared_ptr<ScriptedAnnouncer> announcer_;
    std::string folder_;
};
