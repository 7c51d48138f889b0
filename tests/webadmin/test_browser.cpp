// A real browser: Debian's headless Chromium, driven by playwright-core,
// through the administration pages of the real vocarta binary, as an
// operator would use them at a desktop's and a phone's width. The script
// (browser_admin.js) does the looking; this test starts the service, hands
// the script what it needs and checks what was stored.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "service_run.h"
#include "web_client.h"

using namespace service_test;

namespace {

std::string Quote(const std::string& s) {
  return "'" + std::regex_replace(s, std::regex("'"), "'\\''") + "'";
}

// A call that lasts until the page clears it: a field that waits a minute
// between digits, again and again.
const char* const WaitingDocument = R"(<?xml version="1.0"?>
<vxml version="2.0">
  <property name="timeout" value="60s"/>
  <property name="interdigittimeout" value="60s"/>
  <form id="waiting">
    <field name="code" type="digits?length=8"/>
    <filled><goto nextitem="code"/></filled>
  </form>
</vxml>
)";

TEST(Browser, ChangesParametersThroughTheForm) {
  int code = -1;
  std::string chromium = web_test::Command("command -v chromium", &code);
  chromium = chromium.substr(0, chromium.find('\n'));
  ASSERT_EQ(code, 0) << "chromium is not on PATH: scripts/setup installs Debian's";

  // Installed from the lock file by Browser.InstallsItsPackages.
  const fs::path modules = fs::path(BROWSER_DIR) / "node_modules";
  ASSERT_TRUE(fs::exists(modules / "playwright-core") && fs::exists(modules / "axe-core"))
      << "the browser test's packages are missing from " << modules;
  const fs::path shots = SCREENSHOT_DIR;
  fs::create_directories(shots);

  ProgramDir dir;
  const int h323Port = web_test::FreePort();
  const int newH323Port = web_test::FreePort();
  WriteFile(dir / "waiting.vxml", WaitingDocument);
  // A real port: the form posts back what it shows, and 0 is out of its range.
  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(web_test::FreePort()) +
                                     "\nH.323 Port=" + std::to_string(h323Port) +
                                     "\nVoice Document File=waiting.vxml\n");
  ServiceRun run(dir, {});
  ASSERT_TRUE(run.WaitForOutput("Service Telvane IVR Started")) << run.Stderr();
  std::smatch m;
  const std::string err = run.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("Opened master socket for HTTP: ([0-9]+)"))) << err;

  const unsigned rtpSlot = test_ports::HoldSlot("rtp", 60);
  const int rtpBase = 20000 + int(rtpSlot % 60) * 200;
  const std::string env =
      "ADMIN_URL=" + Quote("https://localhost:" + m[1].str() + "/") + " CHROMIUM=" + Quote(chromium) +
      " PLAYWRIGHT=" + Quote((modules / "playwright-core").string()) + " AXE=" + Quote((modules / "axe-core").string()) +
      " PROFILE=" + Quote((dir / "profile").string()) + " SHOTS=" + Quote(shots.string()) +
      " ADMIN_USER=admin ADMIN_PASSWORD=bluepine NEW_PASSWORD=" + Quote("tea for two") +
      " H323_PORT=" + std::to_string(newH323Port) + " DIAL=" + Quote(VOCARTA_DIAL) +
      " CALL_TO=" + Quote("127.0.0.1:" + std::to_string(h323Port)) +
      " DIAL_RTP=" + Quote(std::to_string(rtpBase) + "-" + std::to_string(rtpBase + 199));

  // The script runs beside this thread, which keeps reading the service's
  // output so that the service never blocks on a full pipe.
  std::string out;
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread script([&] {
    out = web_test::Command(env + " node " + Quote(BROWSER_SCRIPT), &rc);
    done = true;
  });
  while (!done)
    run.WaitForOutput("\x01", milliseconds(100));
  script.join();
  ASSERT_EQ(rc, 0) << out << "\nservice:\n" << run.Stderr();

  std::string ini = ReadFile(dir / "vocarta.ini");
  EXPECT_NE(ini.find("H.323 Port=" + std::to_string(newH323Port) + "\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Admin Password="), std::string::npos) << ini;
  EXPECT_EQ(ini.find("tea for two"), std::string::npos) << ini;
  EXPECT_NE(run.Stderr().find("Service Telvane IVR Restart\tInitialisation"), std::string::npos) << run.Stderr();
  EXPECT_EQ(run.Stop(SIGTERM).code, 0);
}

}  // namespace
