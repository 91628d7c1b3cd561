// The dispatcher: name matching, the binding rules and their texts, the
// answer rules, one answer per call, and where each kind of command runs.

#include "shells/desktop/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/host/headless_framework.hpp"
#include "shells/desktop/commands/register.hpp"
#include "shells/desktop/shell_log.hpp"
#include "storage/executor.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::shell {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Upper bound on a wait, not an expected duration. A lost answer becomes a test failure after a
// minute instead of a hang, and a slow machine still has ample time.
constexpr auto kAnswerDeadline = std::chrono::seconds(60);

// The command table as the page's protocol fixes it: name, kind (S or A),
// bound keys with their types in parameter order.
constexpr const char* kExpectedTable = R"(
has_account A
offline_notice S
create A password:text
login A password:text
logout A
list_disks A
create_disk A name:text
create_byo_disk A name:text,backends:backends,data:u8,parity:u8,ephemeral:bool
create_velmora_disk A name:text,ephemeral:bool
dropbox_connect A
dropbox_connect_cancel A
gdrive_connect A
gdrive_connect_cancel A
onedrive_connect A
onedrive_connect_cancel A
oauth_linked A provider:text
cache_stats A name:text
clear_cache A name:text
pin_offline A name:text,path:text
unpin_offline A name:text,path:text
pin_disk A name:text
set_offline A name:text,path:text,pinned:bool
pending_status A name:text
upload_status S name:text,space:text
publish_disk A name:text
sync_now A name:text
cloud_connect A email:text,password:text
cloud_status A
cloud_probe A
cloud_server_reachable A
cloud_disconnect A
ads_fetch A
ads_click A creativeId:text
ads_impression A creativeId:text
convert_disk_format A name:text,space:text
cloud_disk_versions A name:text
cloud_disk_version_summary A name:text,at:u64
cloud_view_disk_version A name:text,at:u64
cloud_close_disk_version_view A name:text
cloud_disk_version_view_open A name:text
cloud_open_disk_version_view A name:text
cloud_recover_disk A name:text,at:u64
snapshot_list A name:text,space:text
snapshot_create A name:text,space:text,label:text
snapshot_would_duplicate A name:text,space:text
snapshot_restore A name:text,space:text,seq:u64
snapshot_delete A name:text,space:text,seq:u64
snapshot_view A name:text,space:text,seq:u64
snapshot_view_status A name:text
snapshot_view_open A name:text
snapshot_close_view A name:text
live_file_versions A name:text,space:text,path:text
live_file_version_restore A name:text,space:text,path:text,node:text
live_file_version_export A name:text,space:text,path:text,node:text
live_file_version_view A name:text,space:text,path:text,node:text
live_file_version_text A name:text,space:text,path:text,node:text
live_file_current_text A name:text,space:text,path:text
delete_disk A name:text,space:text
trashed_disks A space:text
restore_disk A name:text,space:text
purge_disk A name:text,space:text,secure:bool?
reclaim_active S
mount_disk A name:text,drive:text,space:text
free_drives A
unmount_disk A name:text,space:text
reconnect_byo_disk A name:text,space:text
open_in_explorer A name:text,space:text
space_dir A
space_dir_status S path:text
pick_space_dir A
set_space_dir A path:text,moveData:bool
snapshot_settings A
set_global_snapshot_interval A secs:u64?
disk_snapshot_interval A name:text,space:text
set_disk_snapshot_interval A name:text,space:text,secs:u64?
rename_disk A name:text,space:text,newName:text,description:text?
export_backup A
import_backup A
change_password A current:text,newPassword:text
generate_recovery A current:text
request_email_verification A
confirm_email A code:text
email_verified A
has_recovery A
mfa_stato A
mfa_aggiungi_passkey A nome:text
mfa_rimuovi_passkey A id:text
mfa_politica A politica:u8
mfa_revoca_dispositivo A id:text
recover A recoveryKey:text,newPassword:text
winfsp_installed S
open_winfsp_download S
app_version S
open_diag_log S
diag_consent_get A
diag_consent_set A mode:text
send_diag_report A context:text?
feedback_should_prompt A
feedback_send A rating:u8
feedback_dismiss A kind:text
trash_list A name:text,space:text
trash_restore A name:text,space:text,id:text,replace:bool
trash_delete A name:text,space:text,id:text
trash_empty A name:text,space:text
trash_clean_technical A name:text,space:text,dryRun:bool
cloud_server_get A
cloud_server_set A url:text
quit_force S
close_action_get S
close_action_set S action:text
lock_on_suspend_get S
lock_on_suspend_set S enabled:bool
debug_disk_info A
debug_trash_filter A
debug_simulate_offline A
passkey_pin S pin:text?
export_backup_download A
import_backup_upload A upload:text,folder:text
)";

// Spells an argument type the way the expected table does: a trailing question mark stands for an
// optional value. OptU64 gives "u64?", so a parameter that turned from required to optional shows
// up as a text difference.
std::string type_code(ArgType t) {
  switch (t) {
    case ArgType::Text: return "text";
    case ArgType::Bool: return "bool";
    case ArgType::U8: return "u8";
    case ArgType::U64: return "u64";
    case ArgType::OptText: return "text?";
    case ArgType::OptBool: return "bool?";
    case ArgType::OptU64: return "u64?";
    case ArgType::Backends: return "backends";
  }
  // Reached only by a value that none of the cases names. No line of the expected table uses a
  // bare question mark as a type, so a new ArgType makes the table comparison fail visibly.
  return "?";
}

// Renders one table entry in the exact format of kExpectedTable, so the comparison is plain string
// equality and a failure prints both lines. An entry for upload_status with two text keys becomes
// "upload_status S name:text,space:text". Keys come out in the order of spec.args(), which makes
// parameter order part of what is compared.
std::string describe_spec(const CommandSpec& spec) {
  // The kind is written with a blank after it, ready for the arguments. A command without
  // arguments would end in that blank, as in "logout A ", so trailing blanks are trimmed before
  // returning; without the trim it would never equal "logout A".
  std::string out = std::string(spec.name) + (spec.kind == CommandKind::Sync ? " S " : " A ");
  bool first = true;
  for (const ArgSpec& a : spec.args()) {
    if (!first) out += ",";
    first = false;
    out += std::string(a.key) + ":" + type_code(a.type);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Splits the table literal into one string per command and keeps the order, because the table test
// compares by position.
std::vector<std::string> expected_lines() {
  std::vector<std::string> lines;
  std::istringstream in(kExpectedTable);
  for (std::string line; std::getline(in, line);) {
    // The raw literal opens with a line break, so the first line read is empty. Keeping it would
    // shift every entry by one position.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A dispatcher over a fresh state, with a helper that waits for the answer.
class DispatchTest : public ::testing::Test {
 protected:
  // The state takes its configuration path from the temporary directory, and the dispatcher is
  // built last because its context needs the state and the framework. The framework is given the
  // state before any command can be dispatched.
  DispatchTest()
      : state_(std::make_shared<AppState>(dir_.path() / "config.json")),
        pool_(4) {
    framework_.manage(state_);
    dispatcher_ = std::make_unique<Dispatcher>(CommandContext{*state_, framework_}, pool_);
  }
  // The dispatcher goes first, while the pool, the framework and the state that its commands use
  // still exist. Destroying it waits for tasks that are still running.
  ~DispatchTest() override { dispatcher_.reset(); }

  // What one call produced. When no answer arrives in time, answer stays default and answers stays
  // 0, so the checks on the count fail as well.
  struct Outcome {
    bool dispatched = false;
    Answer answer;
    // How often the responder's callback ran. The cases expect exactly 1: 0 means a lost call and
    // 2 a double answer.
    int answers = 0;
  };

  // Sends one call through the dispatcher and blocks until it is answered and the dispatcher is
  // idle, so a test can use it for synchronous and asynchronous commands alike. The arguments are
  // JSON text and must parse, since json::parse throws otherwise. With bytes set, the call is
  // marked as carrying a bytes payload.
  Outcome call(std::string name, const std::string& args_text, bool bytes = false) {
    // Counter and promise are shared with the callback instead of living on the stack. After a
    // timeout this method returns while the call may still be pending, and a late answer must find
    // both alive.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    InvokeCall c;
    c.name = std::move(name);
    c.args = json::parse(args_text);
    c.bytes_payload = bytes;
    c.responder = Responder([answers, promise](Answer a) {
      // Only the first answer fulfils the promise, because a second set_value would throw. Later
      // answers are just counted, which lets the test report them as a wrong number.
      if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    Outcome out;
    // The call is passed without a move. When dispatch returns false, the responder must still be
    // in it, because the branch below hands the same call on to be answered there.
    out.dispatched = dispatcher_->dispatch(c);
    if (!out.dispatched) {
      // The framework's part: answer an unknown name itself.
      deliver_invoke([](InvokeCall&) { return false; }, std::move(c));
    }
    // A missing answer is recorded as a failure without throwing, so the remaining cases of a
    // table-driven test still run.
    if (future.wait_for(kAnswerDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return out;
    }
    out.answer = future.get();
    // Any second answer would come from the same task: wait for the pool to
    // finish this call before counting.
    wait_idle();
    out.answers = answers->load();
    return out;
  }

  // Spins until the dispatcher reports no call in flight. It gives up silently at the deadline, so
  // callers must check the outcome themselves. This is about the dispatcher's own count, unlike
  // the wait_idle on state_->commands used further down.
  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    while (dispatcher_->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }

  // Declaration order matters from here on: members are built top to bottom and destroyed in
  // reverse. The directory must exist before the state takes a path in it, and must outlive the
  // state.
  velmora::testing::TempDir dir_{"velmora-dispatch"};
  std::shared_ptr<AppState> state_;
  HeadlessFramework framework_;
  // Four workers, declared before the dispatcher so that the threads running its tasks are still
  // there while it is being destroyed.
  Executor pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Echo bodies over commands of every argument type: each answers its bound
// values, so a case shows what was bound as well as what was refused.
void register_echo_bodies(Dispatcher& d) {
  // Turns an optional into JSON: its value, or null when empty. Both branches are spelled as ojson
  // because the conditional operator needs a common type.
  auto opt = [](const auto& v) { return v ? ojson(*v) : ojson(nullptr); };
  d.add("mfa_politica", [](CommandContext&, std::uint8_t p) -> CommandResult { return p; });
  d.add("snapshot_restore",
        [](CommandContext&, std::string name, std::string space, std::uint64_t seq)
            -> CommandResult { return ojson::array({name, space, seq}); });
  d.add("purge_disk", [opt](CommandContext&, std::string name, std::string space,
                            std::optional<bool> secure) -> CommandResult {
    // An absent value is echoed as null in its own place, so the array keeps its length and a case
    // can tell "none" from false.
    return ojson::array({name, space, opt(secure)});
  });
  d.add("rename_disk", [opt](CommandContext&, std::string name, std::string space,
                             std::string new_name, std::optional<std::string> description)
                           -> CommandResult {
    // The array follows the parameter order of the body. Two texts bound to each other's keys
    // would therefore change the expected answer.
    return ojson::array({name, space, new_name, opt(description)});
  });
  d.add("set_global_snapshot_interval",
        [opt](CommandContext&, std::optional<std::uint64_t> secs) -> CommandResult {
          return opt(secs);
        });
  d.add("lock_on_suspend_set",
        [](CommandContext&, bool enabled) -> CommandResult { return enabled; });
  d.add("space_dir_status",
        [](CommandContext&, std::string path) -> CommandResult { return path; });
  // The only echo body that takes a list of structured values. Each element is reduced to a short
  // text holding its kind and, for s3 and webdav, some of its fields, which shows that the right
  // alternative was chosen and filled from the right keys.
  d.add("create_byo_disk", [](CommandContext&, std::string name, std::vector<BackendDto> backends,
                              std::uint8_t data, std::uint8_t parity,
                              bool ephemeral) -> CommandResult {
    ojson kinds = ojson::array();
    for (const BackendDto& b : backends) {
      if (auto* s3 = std::get_if<S3BackendDto>(&b)) {
        kinds.push_back("s3:" + s3->endpoint + "/" + s3->bucket + "/" + s3->secret);
      } else if (auto* dav = std::get_if<WebDavBackendDto>(&b)) {
        kinds.push_back("webdav:" + dav->base_url + "/" + dav->username);
      } else if (std::holds_alternative<DropboxBackendDto>(b)) {
        kinds.push_back("dropbox");
      } else if (std::holds_alternative<GdriveBackendDto>(b)) {
        kinds.push_back("gdrive");
      } else {
        // The branch for whatever is left after the four tests above. An alternative added to
        // BackendDto later would also be echoed as onedrive until it gets its own test here.
        kinds.push_back("onedrive");
      }
    }
    return ojson::array({name, kinds, data, parity, ephemeral});
  });
  d.add("publish_disk", [](CommandContext&, std::string name) -> CommandResult {
    // Fails with a marked error. The matching case expects the mark, the characters SYS between
    // two \x01 bytes, in front of the text.
    return std::unexpected(sys_error(name + ": disco non trovato"));
  });
  d.add("sync_now", [](CommandContext&, std::string name) -> CommandResult {
    // Fails with the caller's own text and no mark, so the case can show that a plain error,
    // accented letters included, passes through as it is.
    return std::unexpected(name);
  });
}

// Builds the whole answer of a failed binding, JSON quoting included. The reason is given
// unescaped: one that contains string "4" leaves dump() with both quotes escaped, and that is the
// form the answer must have.
std::string reject_text(const std::string& key, const std::string& command,
                        const std::string& reason) {
  return json("invalid args `" + key + "` for command `" + command + "`: " + reason).dump();
}

// One row of the binding table: the call to make and the answer it must give. The arguments are a
// std::string because one row is assembled by concatenation.
struct Case {
  const char* name;
  std::string args;
  bool ok;
  // Compared character by character, so number formatting, key order and spacing count. A text
  // answer needs its surrounding quotes.
  std::string answer;  // the JSON text of the answer
};

// Runs a table of calls against the echo bodies. Successful rows show which values reached the
// body, and refused rows fix the exact text the page receives. The rows share one dispatcher and
// run one after the other.
TEST_F(DispatchTest, BindingRulesAndTheirTexts) {
  register_echo_bodies(*dispatcher_);
  // A complete s3 element for the row that mixes all five kinds. The row with the missing region
  // spells out its own element instead.
  const std::string s3 =
      R"({"kind":"s3","endpoint":"https://e","region":"r","bucket":"b","access":"a","secret":"s"})";
  // Several rows hold more than one fault to pin down which is reported. With backends null, the
  // keys data, parity and ephemeral are missing too, yet the answer names backends, which is bound
  // before them. With an empty backends list and data 300, the list is accepted and data is
  // refused, although ephemeral is also absent.
  const std::vector<Case> cases = {
      // 8-bit unsigned: the whole range, then each refusal.
      {"mfa_politica", R"({"politica":0})", true, "0"},
      {"mfa_politica", R"({"politica":255})", true, "255"},
      {"mfa_politica", R"({"politica":256})", false,
       reject_text("politica", "mfa_politica", "invalid value: integer `256`, expected u8")},
      {"mfa_politica", R"({"politica":-1})", false,
       reject_text("politica", "mfa_politica", "invalid value: integer `-1`, expected u8")},
      {"mfa_politica", R"({"politica":1.5})", false,
       reject_text("politica", "mfa_politica", "invalid type: floating point `1.5`, expected u8")},
      {"mfa_politica", R"({"politica":2.0})", false,
       reject_text("politica", "mfa_politica", "invalid type: floating point `2`, expected u8")},
      {"mfa_politica", R"({"politica":"4"})", false,
       reject_text("politica", "mfa_politica", "invalid type: string \"4\", expected u8")},
      {"mfa_politica", R"({"politica":null})", false,
       reject_text("politica", "mfa_politica", "invalid type: null, expected u8")},
      {"mfa_politica", R"({})", false,
       reject_text("politica", "mfa_politica",
                   "command mfa_politica missing required key politica")},
      // 64-bit unsigned, texts, and the order of binding.
      {"snapshot_restore", R"({"name":"a","space":"local","seq":18446744073709551615})", true,
       R"(["a","local",18446744073709551615])"},
      {"snapshot_restore", R"({"name":"","space":"","seq":0})", true, R"(["","",0])"},
      {"snapshot_restore", R"({"name":"a","space":"local","seq":-1})", false,
       reject_text("seq", "snapshot_restore", "invalid value: integer `-1`, expected u64")},
      {"snapshot_restore", R"({"name":{},"space":"local","seq":1})", false,
       reject_text("name", "snapshot_restore", "invalid type: map, expected a string")},
      {"snapshot_restore", R"({"name":[1],"space":"local","seq":1})", false,
       reject_text("name", "snapshot_restore", "invalid type: sequence, expected a string")},
      {"snapshot_restore", R"({"name":true,"space":"local","seq":1})", false,
       reject_text("name", "snapshot_restore", "invalid type: boolean `true`, expected a string")},
      {"snapshot_restore", R"({"name":null,"space":"local","seq":1})", false,
       reject_text("name", "snapshot_restore", "invalid type: null, expected a string")},
      // The first failure in parameter order wins; later keys are not read.
      {"snapshot_restore", R"({"seq":"x"})", false,
       reject_text("name", "snapshot_restore",
                   "command snapshot_restore missing required key name")},
      {"snapshot_restore", R"({"name":"a","seq":"x"})", false,
       reject_text("space", "snapshot_restore",
                   "command snapshot_restore missing required key space")},
      {"purge_disk", R"({"secure":"x"})", false,
       reject_text("name", "purge_disk", "command purge_disk missing required key name")},
      // Arguments that are not an object have no members.
      {"snapshot_restore", R"([1,2,3])", false,
       reject_text("name", "snapshot_restore",
                   "command snapshot_restore missing required key name")},
      {"snapshot_restore", R"(null)", false,
       reject_text("name", "snapshot_restore",
                   "command snapshot_restore missing required key name")},
      // Extra members, and injected names sent by the page, are ignored.
      {"snapshot_restore",
       R"({"state":{"config_path":"/x"},"app":1,"extra":[1],"name":"d","space":"cloud","seq":7})",
       true, R"(["d","cloud",7])"},
      // Optional values: absent and null are none; a value of the wrong type is refused.
      {"purge_disk", R"({"name":"a","space":"local"})", true, R"(["a","local",null])"},
      {"purge_disk", R"({"name":"a","space":"local","secure":null})", true,
       R"(["a","local",null])"},
      {"purge_disk", R"({"name":"a","space":"local","secure":true})", true,
       R"(["a","local",true])"},
      {"purge_disk", R"({"name":"a","space":"local","secure":"yes"})", false,
       reject_text("secure", "purge_disk", "invalid type: string \"yes\", expected a boolean")},
      {"rename_disk", R"({"name":"a","space":"s","newName":"b"})", true, R"(["a","s","b",null])"},
      {"rename_disk", R"({"name":"a","space":"s","newName":"b","description":"d"})", true,
       R"(["a","s","b","d"])"},
      {"rename_disk", R"({"name":"a","space":"s","newName":"b","description":5})", false,
       reject_text("description", "rename_disk", "invalid type: integer `5`, expected a string")},
      {"rename_disk", R"({"name":"a","space":"s","description":"d"})", false,
       reject_text("newName", "rename_disk", "command rename_disk missing required key newName")},
      {"set_global_snapshot_interval", R"({})", true, "null"},
      {"set_global_snapshot_interval", R"({"secs":3600})", true, "3600"},
      {"set_global_snapshot_interval", R"({"secs":-5})", false,
       reject_text("secs", "set_global_snapshot_interval",
                   "invalid value: integer `-5`, expected u64")},
      // Synchronous commands bind by the same rules.
      {"lock_on_suspend_set", R"({"enabled":false})", true, "false"},
      {"lock_on_suspend_set", R"({"enabled":"true"})", false,
       reject_text("enabled", "lock_on_suspend_set",
                   "invalid type: string \"true\", expected a boolean")},
      {"lock_on_suspend_set", R"({"enabled":1})", false,
       reject_text("enabled", "lock_on_suspend_set",
                   "invalid type: integer `1`, expected a boolean")},
      {"space_dir_status", R"({})", false,
       reject_text("path", "space_dir_status",
                   "command space_dir_status missing required key path")},
      // Storage descriptions: each fault of an element is the key's failure.
      {"create_byo_disk",
       (R"({"name":"n","backends":[)" + s3 +
        R"(,{"kind":"webdav","base_url":"https://w/","username":"u","password":"p","x":1},)"
        R"({"kind":"dropbox","extra":true},{"kind":"gdrive"},{"kind":"onedrive"}],)"
        R"("data":3,"parity":2,"ephemeral":false})"),
       true,
       R"(["n",["s3:https://e/b/s","webdav:https://w//u","dropbox","gdrive","onedrive"],3,2,false])"},
      {"create_byo_disk",
       R"({"name":"n","backends":[{"kind":"s3","endpoint":"e","bucket":"b","access":"a","secret":"s"}],"data":1,"parity":1,"ephemeral":true})",
       false, reject_text("backends", "create_byo_disk", "missing field `region`")},
      {"create_byo_disk",
       R"({"name":"n","backends":[{"kind":"ftp"}],"data":1,"parity":1,"ephemeral":true})", false,
       reject_text("backends", "create_byo_disk",
                   "unknown variant `ftp`, expected one of `s3`, `webdav`, `dropbox`, `gdrive`, "
                   "`onedrive`")},
      {"create_byo_disk",
       R"({"name":"n","backends":[{"region":"r"}],"data":1,"parity":1,"ephemeral":true})", false,
       reject_text("backends", "create_byo_disk", "missing field `kind`")},
      {"create_byo_disk",
       R"({"name":"n","backends":[{"kind":"webdav","base_url":1,"username":"u","password":"p"}],"data":1,"parity":1,"ephemeral":true})",
       false,
       reject_text("backends", "create_byo_disk", "invalid type: integer `1`, expected a string")},
      {"create_byo_disk", R"({"name":"n","backends":"x","data":1,"parity":1,"ephemeral":true})",
       false,
       reject_text("backends", "create_byo_disk", "invalid type: string \"x\", expected a sequence")},
      {"create_byo_disk", R"({"name":"n","backends":null})", false,
       reject_text("backends", "create_byo_disk", "invalid type: null, expected a sequence")},
      {"create_byo_disk", R"({"name":"n","backends":[],"data":300,"parity":1})", false,
       reject_text("data", "create_byo_disk", "invalid value: integer `300`, expected u8")},
      // Error texts go out unchanged, the system-error mark included.
      {"publish_disk", R"({"name":"d"})", false,
       json(std::string("\x01SYS\x01") + "d: disco non trovato").dump()},
      {"sync_now", R"({"name":"Il disco è in uso."})", false, json("Il disco è in uso.").dump()},
  };
  for (const Case& c : cases) {
    // Adds the command and its arguments to any failure inside the loop, since all rows share the
    // same four checks.
    SCOPED_TRACE(c.name + (" " + c.args));
    const Outcome out = call(c.name, c.args);
    // True for refused rows as well: dispatch reports that the name was taken on, not that the
    // command succeeded.
    EXPECT_TRUE(out.dispatched);
    EXPECT_EQ(out.answer.ok, c.ok);
    EXPECT_EQ(out.answer.json, c.answer);
    EXPECT_EQ(out.answers, 1);
  }
}

// A name without a registered body must come back as not dispatched, with its call still
// answerable. The matching is exact, so neither case nor surrounding blanks are forgiven.
TEST_F(DispatchTest, UnknownNamesAreLeftToTheFramework) {
  register_echo_bodies(*dispatcher_);
  // Case, a trailing blank, a name of the table without a body yet, no name.
  for (const char* name : {"Mfa_politica", "mfa_politica ", " mfa_politica", "mount_disk",
                           "nonexistent", "plugin:event|listen", ""}) {
    SCOPED_TRACE(name);
    // The arguments would bind for mfa_politica, so the near misses of that name can fail only
    // because of the name.
    const Outcome out = call(name, R"({"politica":1})");
    EXPECT_FALSE(out.dispatched);
    EXPECT_FALSE(out.answer.ok);
    // This text comes from deliver_invoke, which call() uses once dispatch has declined. The name
    // is repeated exactly as sent, blanks included.
    EXPECT_EQ(out.answer.json, json(std::string("Command ") + name + " not found").dump());
    EXPECT_EQ(out.answers, 1);
  }
}

// A bytes payload has no keys to look up. Required parameters get a text of their own for this,
// different from the one for a missing key, and the first parameter in order is the one named.
TEST_F(DispatchTest, BytesPayloadFailsEveryRequiredParameter) {
  register_echo_bodies(*dispatcher_);
  Outcome out = call("snapshot_restore", "{}", /*bytes=*/true);
  EXPECT_EQ(out.answer.json,
            reject_text("name", "snapshot_restore",
                        "command snapshot_restore expected a value for key name but the IPC "
                        "call used a bytes payload"));
  // An optional parameter is none.
  out = call("set_global_snapshot_interval", "{}", /*bytes=*/true);
  // The body ran and echoed its empty optional, so the answer is a successful null and not a
  // refusal.
  EXPECT_TRUE(out.answer.ok);
  EXPECT_EQ(out.answer.json, "null");
}

// Covers failures that arise after binding succeeded: a result that cannot be written as JSON, and
// a body that throws. Both must still reach the page as a rejected answer, or its call would never
// settle.
TEST_F(DispatchTest, ValuesTheWriterRefusesAndBodiesThatThrow) {
  dispatcher_->add("snapshot_list", [](CommandContext&, std::string, std::string) -> CommandResult {
    // The bytes FF and FE cannot occur in UTF-8. The body itself succeeds; the failure comes when
    // the JSON library is asked to write the string.
    return std::string("\xff\xfe not UTF-8");
  });
  dispatcher_->add("trash_list", [](CommandContext&, std::string, std::string) -> CommandResult {
    throw std::runtime_error("boom");
  });
  Outcome out = call("snapshot_list", R"({"name":"a","space":"b"})");
  EXPECT_FALSE(out.answer.ok);
  // Parsing proves that the refusal is itself valid JSON, with none of the bad bytes copied into
  // it. The check for a string comes before get, which would throw on another type.
  const json text = json::parse(out.answer.json);
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("invalid UTF-8"), std::string::npos) << out.answer.json;

  out = call("trash_list", R"({"name":"a","space":"b"})");
  EXPECT_FALSE(out.answer.ok);
  // The exception's own text is kept behind a fixed prefix, and the whole is marked as a system
  // error, unlike an error a body returns, which goes out unchanged.
  EXPECT_EQ(json::parse(out.answer.json).get<std::string>(), sys_error("errore interno: boom"));
  EXPECT_EQ(out.answers, 1);
}

// The field names are chosen so that sorting would show. A plain nlohmann::json object orders its
// keys alphabetically and would write chunks, files, has_pending; the ordered type keeps the order
// of insertion.
TEST_F(DispatchTest, RecordsKeepTheirFieldOrder) {
  dispatcher_->add("pending_status", [](CommandContext&, std::string) -> CommandResult {
    ojson dto;
    dto["has_pending"] = true;
    dto["files"] = 2;
    dto["chunks"] = 9;
    return dto;
  });
  EXPECT_EQ(call("pending_status", R"({"name":"d"})").answer.json,
            R"({"has_pending":true,"files":2,"chunks":9})");
}

TEST_F(DispatchTest, SynchronousRunsOnTheCallerAsynchronousOnThePool) {
  const auto caller = std::this_thread::get_id();
  // Atomic because the asynchronous body writes its two flags on a pool thread while the test
  // reads them on its own. Each starts as false, so a body that never ran fails the checks too.
  std::atomic<bool> sync_on_caller{false}, async_on_pool{false}, async_off_caller{false};
  dispatcher_->add("space_dir_status", [&](CommandContext&, std::string) -> CommandResult {
    sync_on_caller = std::this_thread::get_id() == caller;
    return nullptr;
  });
  dispatcher_->add("has_account", [&](CommandContext&) -> CommandResult {
    // Asked from inside the body, as the question concerns the thread that executes it. The
    // comparison with the caller's id is a second, independent check.
    async_on_pool = pool_.on_worker_thread();
    async_off_caller = std::this_thread::get_id() != caller;
    return false;
  });
  // A synchronous answer is there before dispatch returns.
  bool answered_before_return = false;
  // Built by hand instead of through call(), which waits for the answer and so could not tell
  // whether it came before dispatch returned.
  InvokeCall c;
  c.name = "space_dir_status";
  c.args = json::parse(R"({"path":"/x"})");
  c.responder = Responder([&](Answer) { answered_before_return = true; });
  ASSERT_TRUE(dispatcher_->dispatch(c));
  EXPECT_TRUE(answered_before_return);
  EXPECT_TRUE(sync_on_caller);

  EXPECT_TRUE(call("has_account", "{}").answer.ok);
  EXPECT_TRUE(async_on_pool);
  EXPECT_TRUE(async_off_caller);
}

// Follows the closing of the state with one command held in its body. The running command must be
// allowed to finish and be counted until it does, while new calls are answered with the closing
// text and their bodies stay untouched.
TEST_F(DispatchTest, OnceTheStateClosesNoCommandStartsAndTheRunningOnesAreWaitedFor) {
  std::promise<void> release;
  // A shared future is copied into the body, so the body can be called more than once and each run
  // waits on the same gate.
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  dispatcher_->add("create_disk", [&, gate](CommandContext&, std::string) -> CommandResult {
    ++ran;
    gate.wait();
    return nullptr;
  });
  dispatcher_->add("space_dir_status", [&](CommandContext&, std::string) -> CommandResult {
    ++ran;
    return nullptr;
  });
  InvokeCall running;
  running.name = "create_disk";
  running.args = json::parse(R"({"name":"a"})");
  std::promise<Answer> first;
  running.responder = Responder([&](Answer a) { first.set_value(std::move(a)); });
  ASSERT_TRUE(dispatcher_->dispatch(running));
  // Computes a fresh deadline at each use. The waits that must fail end after 50 milliseconds,
  // which keeps the test short.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
  while (ran.load() == 0) std::this_thread::yield();
  // The spin above guarantees the body has been entered, so the command is surely counted here.
  // Without it, the close below could come first and refuse the very call that is meant to be
  // running.
  EXPECT_FALSE(state_->commands.wait_idle(soon()));

  state_->commands.close();
  // Asynchronous and synchronous alike are answered without running.
  for (auto [name, args] : {std::pair{"create_disk", R"({"name":"b"})"}, {"space_dir_status", R"({"path":"/x"})"}}) {
    std::optional<Answer> refused;
    InvokeCall c;
    c.name = name;
    c.args = json::parse(args);
    c.responder = Responder([&](Answer a) { refused = std::move(a); });
    // A refusal because of closing still counts as dispatched: the name is known, and the answer
    // has been given.
    EXPECT_TRUE(dispatcher_->dispatch(c));
    // No wait before this check, not even for the asynchronous command: a closed state refuses on
    // the calling thread. It also has to stop the test when it fails, because the next lines
    // dereference the optional.
    ASSERT_TRUE(refused) << name << " was not answered at once";
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(json::parse(refused->json).get<std::string>(), kClosingText) << name;
  }
  // Only the first create_disk ever entered a body; the two refused calls would have raised the
  // count to 3.
  EXPECT_EQ(ran.load(), 1);
  // Closing does not drop the running command from the count. It still blocks the idle wait until
  // the gate opens.
  EXPECT_FALSE(state_->commands.wait_idle(soon()));
  release.set_value();
  EXPECT_TRUE(state_->commands.wait_idle(std::chrono::steady_clock::now() + kAnswerDeadline));
  // The command admitted before the close gets its ordinary successful answer.
  EXPECT_TRUE(first.get_future().get().ok);
}

// Shows that the arguments of an asynchronous command are bound on the pool and not inside
// dispatch. The pool's single thread is kept busy, which makes the state between dispatch and
// answer observable.
TEST(DispatchAsync, BindingFailureIsAnsweredAfterDispatchReturned) {
  velmora::testing::TempDir dir("velmora-dispatch");
  auto state = std::make_shared<AppState>(dir.path() / "config.json");
  HeadlessFramework framework;
  framework.manage(state);
  // Exactly one thread, so one blocking task is enough to hold back everything posted after it.
  Executor pool(1);
  Dispatcher dispatcher(CommandContext{*state, framework}, pool);
  std::atomic<int> body_runs{0};
  dispatcher.add("snapshot_restore",
                 [&](CommandContext&, std::string, std::string, std::uint64_t) -> CommandResult {
                   ++body_runs;
                   return nullptr;
                 });
  // Hold the pool's only thread so the task cannot start before we look.
  std::latch gate(1);
  std::latch holding(1);
  pool.post([&] {
    holding.count_down();
    gate.wait();
  });
  // Posting alone is not enough: this waits until the blocking task has really taken the thread.
  holding.wait();

  std::promise<Answer> promise;
  auto future = promise.get_future();
  std::atomic<int> answers{0};
  InvokeCall c;
  c.name = "snapshot_restore";
  c.args = json::parse(R"({"name":"a"})");
  c.responder = Responder([&](Answer a) {
    if (answers.fetch_add(1) == 0) promise.set_value(std::move(a));
  });
  // Returns true although the arguments are incomplete, since at this point only the name has been
  // looked at.
  EXPECT_TRUE(dispatcher.dispatch(c));
  EXPECT_EQ(answers.load(), 0);  // nothing read yet: the task has not run
  // A call counts as in flight from dispatch on, even while its task is still queued. Waiting for
  // zero therefore covers work that has not started.
  EXPECT_EQ(dispatcher.in_flight(), 1u);
  gate.count_down();
  ASSERT_EQ(future.wait_for(kAnswerDeadline), std::future_status::ready);
  const Answer a = future.get();
  EXPECT_FALSE(a.ok);
  // Name binds, then space is missing. Key seq is missing as well but is not mentioned, as binding
  // stops at the first failure.
  EXPECT_EQ(a.json, reject_text("space", "snapshot_restore",
                                "command snapshot_restore missing required key space"));
  EXPECT_EQ(body_runs.load(), 0);
}

// Four threads send 300 calls each into one dispatcher while its pool works on them, 1200 calls in
// all. Each must be answered once, whatever the mix of good, refused and synchronous calls.
TEST(DispatchAsync, EveryCallIsAnsweredExactlyOnceUnderLoad) {
  velmora::testing::TempDir dir("velmora-dispatch");
  auto state = std::make_shared<AppState>(dir.path() / "config.json");
  HeadlessFramework framework;
  framework.manage(state);
  Executor pool(4);
  constexpr int kThreads = 4;
  constexpr int kCalls = 300;
  // Sized once and never grown: atomics cannot be moved, and a resize of either vector would pull
  // the slots from under the callbacks. Each call writes its own slot, so the texts need no lock.
  std::vector<std::atomic<int>> answers(kThreads * kCalls);
  std::vector<std::string> texts(kThreads * kCalls);
  {
    Dispatcher dispatcher(CommandContext{*state, framework}, pool);
    dispatcher.add("mfa_politica", [](CommandContext&, std::uint8_t p) -> CommandResult {
      // Makes the same command both fail and succeed. The callers send i % 256 for multiples of 3:
      // up to 255 the value stays a multiple of 3 and is refused, while 258 wraps to 2 and is
      // echoed.
      if (p % 3 == 0) return std::unexpected(std::string("no"));
      return p;
    });
    dispatcher.add("space_dir_status",
                   [](CommandContext&, std::string p) -> CommandResult { return p; });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Gives each call a number of its own that can be taken apart again: thread 2 and i 5
          // make slot 605, and 605 % 300 is 5.
          const int slot = t * kCalls + i;
          InvokeCall c;
          // Mixed: asynchronous with good and missing arguments, synchronous.
          if (i % 3 == 0) {
            c.name = "mfa_politica";
            // The remainder keeps the value within 8 bits. Without it, 258 and above would be
            // refused by binding and the body would see fewer calls.
            c.args = json{{"politica", i % 256}};
          } else if (i % 3 == 1) {
            c.name = "mfa_politica";
            c.args = json::object();
          } else {
            c.name = "space_dir_status";
            c.args = json{{"path", std::to_string(slot)}};
          }
          c.responder = Responder([&answers, &texts, slot](Answer a) {
            // The text is stored before the count is raised. Both are read only after the
            // dispatcher is gone, when no callback can still be writing. The slot is captured by
            // value because each call has a different one.
            texts[slot] = a.json;
            answers[slot].fetch_add(1);
          });
          EXPECT_TRUE(dispatcher.dispatch(c));
        }
      });
    }
    // All senders must be done before the block ends, since they use the dispatcher that is
    // destroyed there.
    for (auto& th : threads) th.join();
    // Destroying the dispatcher waits for every task still running.
  }
  for (int slot = 0; slot < kThreads * kCalls; ++slot) {
    // Stops at the first wrong count, because the text of an unanswered slot would only add
    // misleading failures.
    ASSERT_EQ(answers[slot].load(), 1) << slot;
    const int i = slot % kCalls;
    if (i % 3 == 2) {
      // The path carried the slot number, so slot 605 must read "605" with its quotes. An answer
      // delivered to another call's responder would show here.
      EXPECT_EQ(texts[slot], json(std::to_string(slot)).dump());
    } else if (i % 3 == 1) {
      EXPECT_NE(texts[slot].find("missing required key politica"), std::string::npos);
    }
  }
}

// The responder's own contract, without a dispatcher: the first answer wins, later ones are
// ignored, and one that is destroyed unanswered rejects by itself. The last rule keeps a forgotten
// call from leaving the page waiting.
TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<Answer> got;
  {
    // The inner block ends the responder's life before the checks, so they also show that its
    // destructor adds nothing after an answer was given.
    Responder r([&](Answer a) { got.push_back(std::move(a)); });
    // Both methods take finished JSON text. That is why the number is passed as it stands and the
    // late text carries its own quotes.
    r.resolve("1");
    r.reject("\"late\"");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].json, "1");

  got.clear();
  { Responder r([&](Answer a) { got.push_back(std::move(a)); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  // The automatic refusal bears the system-error mark, so it can be told apart from a plain error
  // text that a command returned.
  EXPECT_TRUE(is_sys_error(json::parse(got[0].json).get<std::string>()));
}

// Compares the compiled table with the protocol text line by line, then checks that the real
// registration supplies a body for each entry. A command added or changed must be edited in both
// the table and the literal above, at the same position.
TEST(CommandTable, MatchesTheProtocolAndEveryRegisteredBodyFitsIt) {
  const std::vector<std::string> expected = expected_lines();
  // Fatal on purpose: the loop indexes expected by the table's positions and would run past the
  // end of a shorter list.
  ASSERT_EQ(expected.size(), kCommandCount);
  std::size_t sync = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    // The printed position counts from 1, like the lines of the expected table.
    EXPECT_EQ(describe_spec(command_table()[i]), expected[i]) << "position " << i + 1;
    if (command_table()[i].kind == CommandKind::Sync) ++sync;
  }
  // Guards against a kind changed in both places at once: moving a command between S and A needs
  // this number changed as well.
  EXPECT_EQ(sync, 14u);

  // Registration checks each body against the table (a mismatch aborts);
  // here every registered name is one of the table's and answers.
  velmora::testing::TempDir dir("velmora-dispatch");
  auto state = std::make_shared<AppState>(dir.path() / "config.json");
  HeadlessFramework framework;
  framework.manage(state);
  Executor pool(2);
  Dispatcher dispatcher(CommandContext{*state, framework}, pool);
  commands::register_commands(dispatcher);
  const auto names = dispatcher.registered_names();
  // One registry: every command of the table has its body there.
  EXPECT_EQ(names.size(), kCommandCount);
  for (std::string_view name : names) {
    // The lookup yields a position in the table, and a negative value for a name it does not hold.
    // Position 0 is valid, hence the comparison with zero and not a test for truth.
    EXPECT_GE(find_command(name), 0) << name;
  }
  for (const char* name : {"app_version", "open_diag_log", "close_action_get", "close_action_set",
                           "lock_on_suspend_get", "lock_on_suspend_set"}) {
    EXPECT_TRUE(dispatcher.is_registered(name)) << name;
  }
}

// A body whose parameters do not fit its table entry must stop the program at registration, long
// before a page could call it.
TEST(CommandTableDeathTest, RegistrationThatDiffersFromTheTableAborts) {
  // This style runs the test afresh in a new process instead of continuing from a fork. The
  // statement under test starts a pool, and threads do not mix well with a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Builds a complete dispatcher inside the child process and registers one body. The body
  // parameter is auto so that the lambda's own type reaches add, which needs its parameter list
  // for the check.
  auto attempt = [](auto body, const char* name) {
    velmora::testing::TempDir dir("velmora-dispatch");
    AppState state(dir.path() / "config.json");
    HeadlessFramework framework;
    Executor pool(1);
    Dispatcher dispatcher(CommandContext{state, framework}, pool);
    dispatcher.add(name, body);
  };
  // A wrong type, a missing parameter, a name outside the table.
  EXPECT_DEATH(attempt([](CommandContext&, std::string) -> CommandResult { return nullptr; },
                       "mfa_politica"),
               "cannot be registered");
  // The one parameter given has the right type, but the table lists three for this command, so the
  // number of parameters must be checked as well as their types.
  EXPECT_DEATH(attempt([](CommandContext&, std::string) -> CommandResult { return nullptr; },
                       "snapshot_restore"),
               "cannot be registered");
  EXPECT_DEATH(attempt([](CommandContext&) -> CommandResult { return nullptr; }, "no_such"),
               "cannot be registered");
}

}  // namespace
}  // namespace velmora::shell
