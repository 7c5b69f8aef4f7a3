// Runs the ordanectl program as an installer would, against fresh databases and folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "config/config.h"
#include "db/db.h"
#include "db/pgtest.h"
#include "schema/schema.h"
#include "syslib/syslib.h"
#include "util/ini.h"
#include "util/text.h"
#include "util/values.h"

namespace ordane {
namespace {

namespace fs = std::filesystem;

struct CtlRun {
  int rc;
  std::string output;
};

CtlRun Ctl(const std::string& args) {
  std::string command = std::string(ORDANECTL) + " " + args + " 2>&1";
  CtlRun r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class OrdanectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ordanectl-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The demo database as the driver's start-up reads it.
  void CheckDemo(const std::string& cxn, int panels, int first_port) {
    auto c = db::NewConnection();
    c->Open(cxn, "", "");
    for (const auto& t : schema::Tables()) {
      EXPECT_NO_THROW(c->PrimaryKey(std::string(t.name))) << t.name;
    }
    db::Recordset rs;
    rs.Open("select * from [drivers] where [computer_name] = '" + SqlQuote(ComputerName()) +
                "' and [driver_type] = '11000' and [TCP_Listen_Port] not in (1,2)",
            *c);
    ASSERT_FALSE(rs.Eof());
    std::string d = rs.Text("driver_id");
    rs.Open("select * from controllers where driver_id = " + d + " order by controller_address",
            *c);
    int i = 0;
    for (; !rs.Eof(); rs.MoveNext(), ++i) {
      EXPECT_EQ(rs.Text("Connection_Type"), "4");
      EXPECT_EQ(rs.Text("ec_1_name"), "127.0.0." + std::to_string(i + 1));
      EXPECT_EQ(rs.Text("poll"), "1");
      db::Recordset ch;
      ch.Open("select * from channels where driver_id = " + d +
                  " and channel = " + rs.Text("controller_address"),
              *c);
      ASSERT_FALSE(ch.Eof());
      EXPECT_EQ(ValueOf0(ch.Text("port2")), first_port + i);
    }
    EXPECT_EQ(i, panels);
    rs.Open("select * from event_descriptions where Event_ID = 'HS001'", *c);
    EXPECT_FALSE(rs.Eof());
    rs.Open("select * from devices where address like '" + d + ".0.%'", *c);
    EXPECT_GE(rs.RecordCount(), 10u);
    // Every panel's 32 points and 8 readers, numbered as the uploads pair them with the panel.
    for (int p = 0; p < panels; ++p) {
      const std::string ca = d + "." + std::to_string(p);
      rs.Open("select device_address from devices where address like '" + ca +
                  ".2.I%' order by device_address",
              *c);
      ASSERT_EQ(rs.RecordCount(), 32u);
      rs.MoveLast();
      EXPECT_EQ(rs.Text("device_address"), "32");
      rs.Open("select id from devices where address = '" + ca + ".3.R8'", *c);
      EXPECT_FALSE(rs.Eof());
    }
    rs.Open("select * from credentials", *c);
    EXPECT_EQ(rs.RecordCount(), 3u);
    rs.Open("select * from personnel where last_name = 'O''Brien'", *c);
    EXPECT_EQ(rs.RecordCount(), 1u);
  }

  fs::path dir_;
};

TEST_F(OrdanectlTest, FreshSqliteDatabaseInOneCommand) {
  std::string cxn = "sqlite:" + (dir_ / "ordane.db").string();
  CtlRun r = Ctl("demo-data --db " + cxn + " --panels 3 --first-port 7800");
  ASSERT_EQ(r.rc, 0) << r.output;
  CheckDemo(cxn, 3, 7800);
  // A second load of the same driver is refused, and replaced on request.
  EXPECT_EQ(Ctl("demo-data --db " + cxn).rc, 1);
  r = Ctl("demo-data --db " + cxn + " --replace --panels 2 --first-port 9000");
  ASSERT_EQ(r.rc, 0) << r.output;
  CheckDemo(cxn, 2, 9000);
}

TEST_F(OrdanectlTest, FreshPostgresDatabaseInOneCommand) {
  ORDANE_TEMP_POSTGRES_OR_SKIP(pg);
  std::string cxn = pg->CreateDatabase("fresh");
  CtlRun r = Ctl("demo-data --db '" + cxn + "' --panels 4 --first-port 7700");
  ASSERT_EQ(r.rc, 0) << r.output;
  CheckDemo(cxn, 4, 7700);
  EXPECT_EQ(Ctl("init-db --db '" + cxn + "'").rc, 0);  // on an existing schema: nothing lost
  CheckDemo(cxn, 4, 7700);
}

TEST_F(OrdanectlTest, SharedTreeHoldsEveryPanelEvent) {
  CtlRun r = Ctl("share --root " + (dir_ / "share").string());
  ASSERT_EQ(r.rc, 0) << r.output;
  fs::path ini = dir_ / "share" / "Drivers" / "11000.ini";
  auto lib = NewSystemLibrary(dir_ / "none.ini");
  lib->set_RemotePath((dir_ / "share").string());
  for (int s = 0; s <= 170; ++s) {
    std::string id = ReadIni(ini, std::to_string(s), "Event_ID");
    // The code the driver builds from it: two letters and the decimal value of the hex digits.
    std::string code = Left(id, 2) + Right("000" + lib->mHex2Dec(Right(id, 2)), 3);
    EXPECT_EQ(code, "RD" + ZeroPad(s, 3)) << s;
    EXPECT_FALSE(ReadIni(ini, std::to_string(s), "Description").empty()) << s;
    EXPECT_GT(ValueOf0(ReadIni(ini, std::to_string(s), "Log_Type")), 0) << s;
    EXPECT_FALSE(lib->Resource_Str(21500 + s).empty()) << s;
  }
  // The driver's own codes, by the resource blocks of their letters.
  for (int number : {18001, 18002, 23001, 23003, 27080, 27086, 26005, 29001}) {
    EXPECT_FALSE(lib->Resource_Str(number).empty()) << number;
  }
  EXPECT_EQ(ReadIni(dir_ / "share" / "hardware" / "11000.dvr", "Parameters", "Description"),
            "Intrusion Alarm Panel Driver");

  // A site's own tree sends no alarm elsewhere; the demo's second site, camera and intercom come
  // only when asked for.
  EXPECT_EQ(ReadIni(dir_ / "share" / "sites.map", "Site2", "Enabled"), "");
  EXPECT_FALSE(fs::exists(dir_ / "share" / "sites" / "site2.key"));
  EXPECT_FALSE(fs::exists(dir_ / "share" / "camera1.ini"));
  r = Ctl("share --demo --driver-id 7 --root " + (dir_ / "demo").string());
  ASSERT_EQ(r.rc, 0) << r.output;
  EXPECT_EQ(ReadIni(dir_ / "demo" / "sites.map", "Site2", "Enabled"), "1");
  EXPECT_TRUE(fs::exists(dir_ / "demo" / "sites" / "site2.key"));
  EXPECT_TRUE(fs::exists(dir_ / "demo" / "camera7.ini"));
}

TEST_F(OrdanectlTest, SettingsFileOpensForTheDriver) {
  fs::path file = dir_ / "etc" / "ordane.ini";
  std::string cxn = "sqlite:" + (dir_ / "ordane.db").string();
  CtlRun r = Ctl("settings --file " + file.string() + " --db " + cxn + " --remote " +
                 (dir_ / "share").string() + " --sql-server 2 --user bob --password \"p'w x\"");
  ASSERT_EQ(r.rc, 0) << r.output;
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "etc" / "ordane.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ReadProfileString(file, "OS", "Database_Passwordn").starts_with(kSealedPrefix));

  auto lib = NewSystemLibrary(file);
  Settings s = ProcessEntry(*lib);
  EXPECT_EQ(s.SqlServerMode, 2);
  EXPECT_EQ(s.DatabaseUser, "bob");
  EXPECT_EQ(s.DatabasePassword, "p'w x");
  EXPECT_EQ(s.CxnAccessControl, cxn);

  CtlRun sealed = Ctl("scramble secret --file " + file.string());
  ASSERT_EQ(sealed.rc, 0) << sealed.output;
  EXPECT_EQ(lib->xKeyShow(Trim(RTrim(ReplaceAll(sealed.output, "\n", ""))), kDriverKey), "secret");
  CtlRun shown = Ctl("show-settings --file " + file.string());
  EXPECT_EQ(shown.rc, 0) << shown.output;
  EXPECT_EQ(shown.output.find("p'w x"), std::string::npos);  // passwords are never printed
  // The settings file holds sealed passwords: it is never readable by everyone, not even for
  // a moment, so it is created with its mode rather than changed afterwards.
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A rewrite keeps the owner and group of the file it replaces: the services' user reads the
  // installed file through its group (a user other than root may give only its own groups).
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 1, 4), 0);
    ASSERT_EQ(Ctl("settings --file " + file.string() + " --db " + cxn + " --remote " +
                  (dir_ / "share").string() + " --sql-server 2 --user bob --password \"p'w x\"")
                  .rc,
              0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 4u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }

  // A password inside a connection string is written as given, with advice.
  CtlRun clear = Ctl("settings --file " + file.string() +
                     " --db postgresql://bob:secret@127.0.0.1:1/ordane --remote " +
                     (dir_ / "share").string());
  ASSERT_EQ(clear.rc, 0) << clear.output;
  EXPECT_NE(clear.output.find("warning: Cxn_Access_Control holds a password in the clear"),
            std::string::npos)
      << clear.output;
  EXPECT_NE(Ctl("show-settings --file " + file.string()).output.find("Cxn_Hardware holds a password"),
            std::string::npos);

  // A lost site key: the sealed password no longer opens, and show-settings says which one.
  Ctl("settings --file " + file.string() + " --db " + cxn + " --remote " +
      (dir_ / "share").string() + " --sql-server 2 --user bob --password pw");
  Ctl("keygen --force --key-file " + (dir_ / "etc" / "ordane.key").string());
  CtlRun lost = Ctl("show-settings --file " + file.string());
  EXPECT_EQ(lost.rc, 1) << lost.output;
  EXPECT_NE(lost.output.find("error: Database_Passwordn: the sealed password does not open"),
            std::string::npos)
      << lost.output;
}

TEST_F(OrdanectlTest, BadInputGivesAClearError) {
  struct Case {
    const char* args;
    int rc;
    const char* says;
  } cases[] = {
      {"", 2, "no command"},
      {"frobnicate", 2, "unknown command"},
      {"init-db", 1, "missing --db"},
      {"demo-data --db sqlite::memory: --panels abc", 1, "--panels must be a number"},
      {"demo-data --db sqlite::memory: --panels 33", 1, "1 to 32"},
      {"init-db --db Provider=SQLOLEDB", 1, "80004005"},
      {"schema-sql --backend oracle", 1, "sqlite or postgresql"},
      {"scramble a b", 1, "exactly one"},
      {"demo-data --db", 2, "needs a value"},
  };
  for (const auto& c : cases) {
    CtlRun r = Ctl(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

}  // namespace
}  // namespace ordane
