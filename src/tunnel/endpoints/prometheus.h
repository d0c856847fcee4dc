// Prometheus' text exposition format 0.0.4, as its scrapers read it: a
// `# HELP` and a `# TYPE` line before each family's samples, label values
// with backslash, double quote and line feed escaped, help texts with
// backslash and line feed escaped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tui::tunnel {

inline constexpr std::string_view prometheusType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string>>;

class PrometheusText {
  public:
    void family(std::string_view name, std::string_view help, std::string_view type);
    void sample(std::string_view name, const Labels& labels, double value);
    void sample(std::string_view name, double value) { sample(name, {}, value); }
    // Lines as given, each with its line feed.
    void raw(std::string_view lines);
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

std::string escapeLabelValue(std::string_view v);

// Of a metrics page, the lines of the named families (their HELP, TYPE and
// samples) in page order, each with its line feed.
std::string familiesOf(std::string_view page, const std::vector<std::string_view>& names);

}  // namespace tui::tunnel
