// The default web browser, read from the desktop's XDG settings, as the settings ask for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/GlobalInfo.h"
#include "native/DeviceManager_objc.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;

// Each test gets a fresh fixture, and with it a world of its own with no headsets. A test first
// writes the settings files it needs under the world's root and then asks for the browser, so
// files from one test don't decide another's answer.
class DefaultBrowserTest : public ::testing::Test {
  protected:
    // The world's desktop folders: <root>/config and <root>/data.
    void Write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = world_.Root() + "/" + relative;
        // An ofstream creates a missing file but not its folders, so they come first.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static std::string Name() { return DeviceManager_objc::GetDefaultBrowserName(); }
    static std::string Version() { return DeviceManager_objc::GetDefaultBrowserVersion(); }

    HeadsetWorld world_{0, WorldOptions().CatalogueLater()};
};

// With nothing written, the entry is absent, while name and version are empty strings.
TEST_F(DefaultBrowserTest, NoSettingsNoBrowser) {
    EXPECT_FALSE(DeviceManager_objc::GetDefaultBrowserPInfoDict());
    EXPECT_EQ(Name(), "");
    EXPECT_EQ(Version(), "");
    EXPECT_EQ(GlobalInfo::SharedInstance().DefaultBrowserName(), "");
}

TEST_F(DefaultBrowserTest, TheFirstInstalledHandlerOfHttpIsTheBrowser) {
    // Only web.desktop gets an entry file below, so gone.desktop, though listed first, has to give
    // way to the next name in the list.
    Write(
        "config/mimeapps.list",
        "[Added Associations]\nx-scheme-handler/http=other.desktop;\n"
        "[Default Applications]\ntext/html=other.desktop\nx-scheme-handler/http=gone.desktop;web.desktop;\n");
    // Neither the localized Name[de] nor the Name in the later action group may replace the plain
    // one: the result is "Web Browser", not "Netz" or "New Window".
    Write("data/applications/web.desktop",
          "[Desktop Entry]\nType=Application\nName=Web Browser\nName[de]=Netz\n"
          "Exec=web %u\n[Desktop Action New]\nName=New Window\n");
    // The first release listed gives the version, 128.0.1 rather than 127.0.
    Write("data/metainfo/web.metainfo.xml",
          "<component><id>web</id><releases><release version=\"128.0.1\" date=\"2024-07-01\"/>"
          "<release version=\"127.0\"/></releases></component>");
    const auto entry = DeviceManager_objc::GetDefaultBrowserPInfoDict();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->at("Exec"), "web %u");
    EXPECT_EQ(Name(), "Web Browser");
    EXPECT_EQ(Version(), "128.0.1");
    // The settings ask through the device manager's listener.
    EXPECT_EQ(GlobalInfo::SharedInstance().DefaultBrowserName(), "Web Browser");
    EXPECT_EQ(GlobalInfo::SharedInstance().DefaultBrowserVersion(), "128.0.1");
}

TEST_F(DefaultBrowserTest, TheSystemsSettingsApplyWhenTheUserHasNone) {
    // No config/mimeapps.list exists here, so the list beside the desktop entries decides.
    Write("data/applications/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=web.desktop\n");
    Write("data/applications/web.desktop", "[Desktop Entry]\nName=Web\n");
    EXPECT_EQ(Name(), "Web");
    EXPECT_EQ(Version(), "") << "no release metadata";
}

TEST_F(DefaultBrowserTest, HandlersThatAreNoDesktopIdsOrAreHiddenAreSkipped) {
    // Taken as a path from data/applications, ../../evil.desktop would reach the evil.desktop
    // written below in the root, and the name would be "Evil".
    Write("config/mimeapps.list",
          "[Default "
          "Applications]\nx-scheme-handler/http=../../evil.desktop;/tmp/"
          "x.desktop;hidden.desktop;web.desktop\n");
    Write("data/applications/hidden.desktop", "[Desktop Entry]\nName=Hidden\nHidden=true\n");
    Write("data/applications/web.desktop", "[Desktop Entry]\nName=Web\n");
    Write("evil.desktop", "[Desktop Entry]\nName=Evil\n");
    EXPECT_EQ(Name(), "Web");
}

TEST_F(DefaultBrowserTest, PipesAndFoldersInTheSettingsPlacesArePassedOverWithoutWaiting) {
    // Write puts nothing in config in this test, so the folder is made here for the path passed
    // below.
    std::filesystem::create_directories(world_.Root() + "/config");
    std::filesystem::create_directories(world_.Root() + "/data/applications/folder.desktop");
    std::filesystem::create_directories(world_.Root() + "/data/metainfo/web.metainfo.xml");
    Write("data/applications/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=pipe.desktop;folder.desktop;web.desktop\n");
    Write("data/applications/web.desktop", "[Desktop Entry]\nName=Web\n");
    // The version can only come from here: metainfo holds a folder under the one name and a pipe
    // under the other.
    Write("data/appdata/web.appdata.xml",
          "<component><releases><release version=\"3.1\"/></releases></component>");
    std::string name;
    std::string version;
    // Opening a pipe to read normally blocks until a writer opens it, so a plain open would hang
    // the lookup.
    EXPECT_TRUE(testsupport::ReturnsWithoutAWriter(
        {world_.Root() + "/config/mimeapps.list", world_.Root() + "/data/applications/pipe.desktop",
         world_.Root() + "/data/metainfo/web.appdata.xml"},
        [&] {
            name = Name();
            version = Version();
        }));
    EXPECT_EQ(name, "Web");
    EXPECT_EQ(version, "3.1");
}

}  // namespace
