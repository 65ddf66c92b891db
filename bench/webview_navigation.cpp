// bench-deps: plugin-webview-manager
// Navigation decisions of a child web view per second: the target URL
// parsed, then the site test of an online resource restricted to its
// domain and of an external tool with three URL lists, over real-world
// URLs. Prints the mean cost per URL kind, the slowest URL's mean and the
// 99.9th percentile of single decisions, each beside the 10 us goal as a ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "plugin_webview_manager/navigation.hpp"

namespace {

using namespace plugin_webview_manager;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kTargets = {
    "https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG&index=3",
    "https://en.wikipedia.org/wiki/French_Revolution#Causes",
    "https://docs.google.com/document/d/1aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789abcdef/edit?usp=sharing",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one URL, over three lines
    "https://login.microsoftonline.com/common/oauth2/v2.0/"
    "authorize?client_id=00000000-0000-0000-0000-000000000000&response_type=code&redirect_uri=https%3A%2F%2Fexample."
    "com%2Fcallback&scope=openid%20profile",
    "https://www.bbc.co.uk/news/world-europe-68123456",
    "https://cdn.jsdelivr.net/npm/mathjax@3/es5/tex-mml-chtml.js",
    "https://www.geogebra.org/calculator/abcd1234?lang=en",
    "https://scholar.google.com/scholar?hl=en&as_sdt=0%2C5&q=photosynthesis+light+reactions&btnG=",
    "https://www.desmos.com/calculator/xyz987?embed",
    "https://ÉCOLE.example.fr/cours/mathématiques/chapitre-3",
    "https://user:secret@lms.university.edu:8443/course/12/../13/./quiz?attempt=2#q7",
    "http://192.168.0.10:8080/resources/index.html",
    "https://[2001:db8::1]/tool/",
    "https://media.example.net/videos/lecture-01.mp4",
    "https://www.khanacademy.org/math/algebra/x2f8bb11595b61c86:solve-equations-inequalities",
    "https://github.com/nodejs/node/blob/main/lib/internal/url.js#L100-L120",
};

template <class F>
double mean_ns(F&& f, int rounds) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  NavigationSnapshot resource;
  resource.webview_type = WebviewType::OnlineResource;
  resource.navigation_restriction = NavigationRestriction::Domain;
  resource.url = *Url::parse("https://www.example.com/start");
  NavigationSnapshot tool;
  tool.webview_type = WebviewType::ExternalTool;
  tool.url = *Url::parse("https://tool.example.org/launch");
  tool.single_page_urls = std::vector<Url>{*Url::parse("https://quiz.example.org/q/7")};
  tool.partial_domain_access_urls = std::vector<Url>{*Url::parse("https://lms.university.edu/course/")};
  tool.domain_urls = std::vector<Url>{*Url::parse("https://wikipedia.org/"), *Url::parse("https://desmos.com/")};

  constexpr int kRounds = 20000;
  long decisions = 0, allowed = 0;
  double slowest_mean = 0, total_ns = 0;
  std::vector<double> singles;
  std::string slowest_url;
  for (const auto* snapshot : {&resource, &tool}) {
    for (const auto& text : kTargets) {
      auto decide = [&] {
        auto target = Url::parse(text);
        if (target && decide_navigation(*snapshot, *target, false, true) == NavigationDecision::Allow) ++allowed;
        ++decisions;
      };
      for (int i = 0; i < 1000; ++i) decide();  // warm
      double mean = mean_ns(decide, kRounds);
      total_ns += mean * kRounds;
      if (mean > slowest_mean) slowest_mean = mean, slowest_url = text;
      for (int i = 0; i < 2000; ++i) singles.push_back(mean_ns(decide, 1));
    }
  }
  std::sort(singles.begin(), singles.end());
  double p999 = singles[singles.size() * 999 / 1000];
  double per_second = 1e9 * (2.0 * static_cast<double>(kTargets.size()) * kRounds) / total_ns;
  constexpr double kGoalNs = 10000;
  std::printf("navigation decisions (URL parse + site test), %zu URLs x 2 web view kinds\n", kTargets.size());
  std::printf("  decisions per second      %12.0f\n", per_second);
  std::printf("  mean over all URLs        %9.0f ns   / goal 10 us = %.3f\n",
              total_ns / (2.0 * static_cast<double>(kTargets.size()) * kRounds),
              total_ns / (2.0 * static_cast<double>(kTargets.size()) * kRounds) / kGoalNs);
  std::printf("  slowest URL's mean        %9.0f ns   / goal 10 us = %.3f  (%s)\n", slowest_mean,
              slowest_mean / kGoalNs, slowest_url.c_str());
  std::printf("  single decisions, p99.9   %9.0f ns   / goal 10 us = %.3f  (timed one by one)\n", p999, p999 / kGoalNs);
  std::printf("  (%ld decisions, %ld allowed)\n", decisions, allowed);
  return slowest_mean <= kGoalNs ? 0 : 1;
}
