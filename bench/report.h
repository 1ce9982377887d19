// Side-by-side samples, their statistics, and the table the suite prints and
// writes as CSV.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

Spread spreadOf(std::vector<double> values);

// How a row's ratio reads.
enum class RatioKind {
  TimeOverRaw,  // the call's time over the raw time: lower is better
  ShareOfRaw,   // the call's throughput as a share of the raw one: higher is better
  OverPayload,  // memory over the payload: lower is better
  PerCall,      // a count per call, no baseline
  // A figure of its own with a bound that every round must keep; the ratio
  // columns give the QorRpc figure per round, the raw column the baseline's
  // figure (or the unloaded one) where there is one.
  AtLeast,
  AtMost,
};

struct Row {
  std::string name;
  std::string unit;  // of the two medians
  double qorMedian = 0;
  double rawMedian = 0;  // 0 when the row has no raw baseline
  Spread ratio;
  RatioKind kind = RatioKind::TimeOverRaw;
  std::string target;  // "<= 1.25", ">= 0.75", ... ; empty for none
  double targetValue = 0;
  int runs = 0;
  bool met() const;
};

// Takes `rounds` samples of each side, one of each per round, the side that
// goes first alternating from round to round. Each sample is a time in seconds.
struct SideBySide {
  std::vector<double> qor;
  std::vector<double> raw;
};
SideBySide alternate(int rounds, const std::function<double()>& qorSample,
                     const std::function<double()>& rawSample);

// A row from side-by-side times: medians in `scale` units per operation, the
// ratio per round.
Row timeRow(const std::string& name, const SideBySide& samples, double operations,
            const std::string& unit, double scale, RatioKind kind, const std::string& target,
            double targetValue);

// A row of figures taken per round (`samples.raw` may be empty): medians of
// each side, the QorRpc figure's spread as the ratio.
Row valueRow(const std::string& name, const SideBySide& samples, const std::string& unit,
             RatioKind kind, const std::string& target, double targetValue);

class Report {
 public:
  // `measured`: the title of the column of measured medians.
  explicit Report(std::string measured = "QorRpc") : measured(std::move(measured)) {}
  void add(Row row);
  void print() const;
  void writeCsv(const std::string& path) const;
  const std::vector<Row>& rows() const { return all; }

 private:
  std::string measured;
  std::vector<Row> all;
};

}  // namespace bench
