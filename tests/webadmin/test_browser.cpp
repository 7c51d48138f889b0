// A real browser: headless Chromium through the administration pages of the
// real vocarta binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "service_run.h"
#include "web_client.h"

using namespace service_test;

namespace {

int Shell(const std::string& cmd, std::string& out) {
  int code = -1;
  out = web_test::Command(cmd, &code);
  return code;
}

std::string Quote(const std::string& s) {
  return "'" + std::regex_replace(s, std::regex("'"), "'\\''") + "'";
}

TEST(Browser, ChangesParametersThroughTheForm) {
  std::string out;
  if (Shell("command -v chromium", out) != 0)
    GTEST_SKIP() << "chromium is not installed";
  std::string chromium = out.substr(0, out.find('\n'));

  // The driver lives in the build tree, never in the sources.
  const fs::path browserDir = BROWSER_DIR;
  const fs::path module = browserDir / "node_modules" / "playwright-core";
  if (!fs::exists(module)) {
    int rc = Shell("npm install --no-audit --no-fund --prefix " + Quote(browserDir.string()) + " playwright-core", out);
    // Without the driver Chromium cannot be driven (no registry reachable).
    if (rc != 0)
      GTEST_SKIP() << "npm could not install playwright-core, so Chromium cannot be driven:\n" << out;
  }

  ProgramDir dir;
  // A real port: the form posts back what it shows, and 0 is out of its range.
  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(web_test::FreePort()) +
                                     "\nH.323 Port=" + std::to_string(web_test::FreePort()) + "\n");
  ServiceRun run(dir, {});
  ASSERT_TRUE(run.WaitForOutput("Service Telvane IVR Started")) << run.Stderr();
  std::smatch m;
  const std::string err = run.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("Opened master socket for HTTP: ([0-9]+)"))) << err;

  const fs::path screenshot = browserDir / "admin-parameters.png";
  fs::remove(screenshot);
  std::string env = "ADMIN_URL=" + Quote("https://localhost:" + m[1].str() + "/") + " CHROMIUM=" + Quote(chromium) +
                    " PLAYWRIGHT=" + Quote(module.string()) + " PROFILE=" + Quote((dir / "profile").string()) +
                    " SCREENSHOT=" + Quote(screenshot.string()) + " ADMIN_USER=admin ADMIN_PASSWORD=bluepine";
  int rc = Shell(env + " node " + Quote(BROWSER_SCRIPT), out);
  run.WaitForOutput("\x01", milliseconds(10));
  if (rc == 3)
    GTEST_SKIP() << out;
  ASSERT_EQ(rc, 0) << out << "\nservice:\n" << run.Stderr();

  EXPECT_TRUE(fs::exists(screenshot));
  std::string ini = ReadFile(dir / "vocarta.ini");
  EXPECT_NE(ini.find("Log Level=6\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Call Log File=browser_calls.csv\n"), std::string::npos) << ini;
  EXPECT_NE(run.Stderr().find("Service Telvane IVR Restart\tInitialisation"), std::string::npos) << run.Stderr();
  EXPECT_EQ(run.Stop(SIGTERM).code, 0);
}

}  // namespace
