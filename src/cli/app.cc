#include "cli/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "api/error.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/process.h"
#include "cli/admin_cmd.h"
#include "cli/command.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/serve_cmd.h"
#include "gateway/serve.h"
#include "gateway/setup_check.h"

namespace quorvane::cli {
namespace {

constexpr const char* kRootLong =
    "quorvane publishes static hotsites to live URLs and manages them: versions,\n"
    "rollback, logs. It is built for people and their AI agents alike: every\n"
    "command has --json output, errors carry stable codes, and 'quorvane mcp'\n"
    "exposes the same operations to any MCP client.\n\n"
    "Start with:  quorvane login\n"
    "Then:        quorvane publish ./site --site meetup-sobral --create";

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Cancels `ctx` on SIGINT or SIGTERM. The signals are blocked in every thread
// and taken by one waiting thread, so no handler runs in an arbitrary thread.
// A second signal ends the process at once, for a step that does not stop.
class SignalCanceller {
 public:
  explicit SignalCanceller(Context ctx, int err_fd) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR2);  // our own wake-up at the end of the run
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, ctx, err_fd] {
      int sig = 0;
      while (sigwait(&set_, &sig) == 0) {
        if (sig == SIGUSR2 && stopping_) return;
        if (sig != SIGINT && sig != SIGTERM) continue;
        int first = 0;
        if (!received_.compare_exchange_strong(first, sig)) {
          writeAll(err_fd, "\ncancelled\n");
          ::_exit(128 + first);
        }
        ctx.Cancel();
      }
    });
  }
  ~SignalCanceller() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  // The first signal taken, or 0.
  int Received() const { return received_.load(); }

 private:
  sigset_t set_;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::unique_ptr<Command> rootCmd(App& app, gateway::ServeSettings* serve, Logger* log) {
  std::string zones;
  for (const std::string& z : gateway::SplitZones(gateway::kDefaultZones)) {
    zones += (zones.empty() ? " on " : " and ") + z;
  }
  auto root =
      std::make_unique<Command>("quorvane", "Publish and manage hotsites" + zones, kRootLong);
  root->SetVersion(gateway::kVersion);
  root->PersistentBoolFlag(&app.json, "json", false, "machine-readable JSON output");
  root->PersistentBoolFlag(&app.no_color, "no-color", false,
                           "no colour on a terminal (also when NO_COLOR is set)");
  root->PersistentStringFlag(&app.gateway, "gateway", "",
                             std::string("gateway URL (default from credentials or ") +
                                 gateway::kDefaultPublicURL + ")")
      .check = CheckHttpURL;

  root->Add(AdminCommand(app));
  root->Add(ApprovalsCommand(app));
  root->Add(ArtisanCommand(app));
  root->Add(CompletionCommand(app));
  root->Add(DomainCommand(app));
  root->Add(LoginCommand(app));
  root->Add(LogoutCommand(app));
  root->Add(LinkCommand(app));
  root->Add(LogsCommand(app));
  root->Add(McpCommand(app));
  root->Add(OpenCommand(app));
  root->Add(PublishCommand(app));
  root->Add(RollbackCommand(app));
  root->Add(SitesCommand(app));
  root->Add(UnlinkCommand(app));
  root->Add(VersionsCommand(app));
  root->Add(WhoamiCommand(app));
  root->Add(WPCommand(app));
  root->Add(ZonesCommand(app));
  root->Add(DocsCommand(app, [&app] {
    // A tree of its own with throwaway settings: the reference documents
    // defaults, never the flags of the current run.
    static App doc_app;
    static gateway::ServeSettings doc_serve;
    static Logger doc_log(2);
    doc_app.getenv = app.getenv;
    return rootCmd(doc_app, &doc_serve, &doc_log);
  }));
  auto& s = root->Add(ServeCommand(app.getenv, serve));
  s.SetRun([&app, serve, log](const Context& ctx, Command&, const std::vector<std::string>&) {
    if (!serve->check) return gateway::Serve(ctx, *serve, *log);
    SpawnRunner runner;
    auto lines = gateway::RunSetupChecks(ctx, *serve,
                                         gateway::RealSetupProbes(*serve, &runner, serve->offline));
    Print(app, gateway::SetupReportJson(lines), [&] { return gateway::SetupReportText(lines); });
    if (!gateway::SetupPassed(lines)) app.exit_status = 1;
    return Status();
  });
  AddExamples(*root);
  return root;
}

}  // namespace

std::string UsageDocsURL(const App& app) {
  std::string gateway = config::kDefaultGateway;
  if (auto t = config::Choose(CheckHttpURL(app.gateway).empty() ? app.gateway : "", app.env);
      t.ok() && CheckHttpURL(t->gateway).empty()) {
    gateway = t->gateway;
  }
  return gateway + "/docs/errors.html#" + api::kUsage;
}

std::string FailureText(const Error& err, bool json, const std::string& usage_docs) {
  Error e;
  if (const Error* coded = err.FindCoded()) {
    e = *coded;
  } else {
    e = Error::Coded(api::kInternal, 0, err.Text());
  }
  if (e.code() == api::kUsage && e.docs_url().empty()) e.set_docs_url(usage_docs);
  if (json) {
    JsonWriter jw(0);
    api::WriteErrorEnvelope(jw, e);
    return jw.Take() + "\n";
  }
  std::string out = "error (" + e.code() + "): " + e.message() + "\n";
  if (!e.hint().empty()) out += "hint: " + e.hint() + "\n";
  if (!e.docs_url().empty()) out += "docs: " + e.docs_url() + "\n";
  return out;
}

int Execute(const std::vector<std::string>& args) {
  signal(SIGPIPE, SIG_IGN);
  Context ctx = Context::Background().WithCancel();
  App app;
  app.getenv = [](const char* k) -> const char* { return std::getenv(k); };
  app.env = config::Environment::FromProcess();
  Logger log(2);
  gateway::ServeSettings serve;
  auto root = rootCmd(app, &serve, &log);

  // The shell completion scripts pass the words typed so far as they are.
  if (!args.empty() && args[0] == "__complete") {
    WriteOut(app,
             CompletionCandidates(*root, {args.begin() + 1, args.end()}, GatewayLookup(app, ctx)));
    return 0;
  }

  Status st;
  std::string out;
  int signalled = 0;
  {
    SignalCanceller signals(ctx, app.err_fd);
    st = root->Execute(ctx, args, &out);
    signalled = signals.Received();
  }
  writeAll(app.out_fd, out);
  if (app.err_line_open) writeAll(app.err_fd, "\n");
  // An interrupted command stops where it is; what it made is gone with its
  // owners, and the shell learns the signal from the status (130, 143).
  if (!st.ok() && signalled != 0) {
    writeAll(app.err_fd, "cancelled\n");
    return 128 + signalled;
  }
  if (!st.ok()) {
    std::string text = FailureText(st.error(), app.json, UsageDocsURL(app));
    // "error" in colour on a terminal; the rest, which may come from the
    // gateway, never drives the terminal.
    if (!app.json && StartsWith(text, "error ")) {
      WriteTinted(app, app.err_fd, Tone::kError, "error");
      text.erase(0, 5);
    }
    WriteErr(app, text);
    return 1;
  }
  return static_cast<unsigned char>(app.exit_status);
}

}  // namespace quorvane::cli
