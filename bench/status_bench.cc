// The status plug-in's work per update (the application calls it twice a second): the texts of the
// item and the menu, and one walk over the window list.
#include <benchmark/benchmark.h>

#include <vector>

#include "status/status_menu.h"
#include "status/window_policy.h"

namespace {

using namespace Velarn::Status;

// Adds up the lengths of the four texts, so each update leaves a result that the benchmark can
// keep alive.
struct CountingView : IStatusView {
  std::size_t bytes = 0;
  void ShowTexts(const StatusTexts& texts) override {
    bytes += texts.title.size() + texts.tooltip.size() + texts.state_line.size() +
             texts.update_item.size();
  }
  void SetStartupChecked(bool) override {}
};

struct NoLoginItem : ILoginItem {
  LoginItemStatus Status() const override { return LoginItemStatus::kNotRegistered; }
  LoginItemResult Register() override { return {}; }
  LoginItemResult Unregister() override { return {}; }
  void OpenSettings() override {}
};

struct NoAlerts : IAlerts {
  void ShowAlert(std::string_view, std::string_view) override {}
};

struct ThreeWindows : IWindowSystem {
  std::vector<WindowState> windows{{true, true, true, false, true},
                                   {false, true, true, false, false},
                                   {true, true, false, false, true}};
  Stamp Now() override { return 0; }
  std::vector<Window> Windows() override { return {0, 1, 2}; }
  WindowState State(Window w) override { return windows[w]; }
  void InstallProxy(Window) override {}
  void RemoveProxy(Window) override {}
  void OrderOut(Window) override {}
  void Miniaturize(Window) override {}
  void Deminiaturize(Window) override {}
  void ShowMiniaturized(Window) override {}
  void MakeKeyAndOrderFront(Window) override {}
  void SetActivationPolicy(ActivationPolicy) override {}
  void Activate() override {}
};

void BM_StatusUpdate(benchmark::State& state) {
  // The doubles are declared before the menu and the policy that receive them, so they are
  // destroyed after them.
  CountingView view;
  NoLoginItem login;
  NoAlerts alerts;
  StatusMenu menu(view, login, alerts, nullptr, nullptr);
  ThreeWindows windows;
  WindowPolicy policy(windows);
  bool online = false;
  for (auto _ : state) {
    // One iteration is one window walk plus one menu update, and the reported time is their sum.
    policy.KeepWindows();
    menu.Update(online, "Connected, device 123 456 789", online ? "2.4.0" : "");
    // Flipping the flag gives each update different arguments from the one before, so no two
    // successive updates are alike.
    online = !online;
  }
  benchmark::DoNotOptimize(view.bytes);
}
BENCHMARK(BM_StatusUpdate);

}  // namespace

BENCHMARK_MAIN();
