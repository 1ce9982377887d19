/*
 * Turns samples of two sides into rows, judges the rows against their targets and writes them as a
 * table or as CSV. alternate collects the samples, timeRow or valueRow reduces them through
 * spreadOf, and Report keeps the rows in the order they were added. Sample i of both sides comes
 * from the same round, and the ratios in timeRow depend on that pairing. Whether a target is met
 * is worked out on output, not stored.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bench {

// Takes a copy because it sorts. No values give all zeros; an even count averages the middle two,
// so 4, 1, 3, 2 has the median 2.5.
Spread spreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  spread.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

// Compares with targetValue and never parses the target text, so the two must be kept in step.
// AtLeast and AtMost look at the worst round: with a bound of 10, a minimum of 9 fails AtLeast
// even if the median is 12. The last line serves TimeOverRaw and OverPayload.
bool Row::met() const {
  if (target.empty()) return true;
  if (kind == RatioKind::ShareOfRaw) return ratio.median >= targetValue;
  if (kind == RatioKind::PerCall) return ratio.median <= targetValue;
  if (kind == RatioKind::AtLeast) return ratio.min >= targetValue;
  if (kind == RatioKind::AtMost) return ratio.max <= targetValue;
  return ratio.median <= targetValue;
}

SideBySide alternate(int rounds, const std::function<double()>& qorSample,
                     const std::function<double()>& rawSample) {
  SideBySide samples;
  for (int round = 0; round < rounds; ++round) {
    // Swapping the order keeps a steady drift of the machine, or an effect of going first, from
    // always falling on the same side.
    if (round % 2 == 0) {
      samples.qor.push_back(qorSample());
      samples.raw.push_back(rawSample());
    } else {
      samples.raw.push_back(rawSample());
      samples.qor.push_back(qorSample());
    }
  }
  return samples;
}

namespace {

Row rowHead(const std::string& name, const SideBySide& samples, const std::string& unit,
            RatioKind kind, const std::string& target, double targetValue) {
  Row row;
  row.name = name;
  row.unit = unit;
  row.kind = kind;
  row.target = target;
  row.targetValue = targetValue;
  // Counted on the qor side, since valueRow allows an empty raw side.
  row.runs = static_cast<int>(samples.qor.size());
  return row;
}

}  // namespace

Row timeRow(const std::string& name, const SideBySide& samples, double operations,
            const std::string& unit, double scale, RatioKind kind, const std::string& target,
            double targetValue) {
  Row row = rowHead(name, samples, unit, kind, target, targetValue);
  std::vector<double> ratios;
  std::vector<double> qor;
  std::vector<double> raw;
  for (std::size_t i = 0; i < samples.qor.size(); ++i) {
    qor.push_back(samples.qor[i] / operations * scale);
    raw.push_back(samples.raw[i] / operations * scale);
    // One ratio per round, so a slow spell that hits both sides largely cancels out. The spread is
    // taken over these, and its median need not equal the quotient of the two medians. With 0.3 s
    // against 0.2 s raw, the ratio is 1.5, or 0.667 for ShareOfRaw. Needs a raw sample for each
    // qor sample, and no zero times.
    ratios.push_back(kind == RatioKind::ShareOfRaw ? samples.raw[i] / samples.qor[i]
                                                   : samples.qor[i] / samples.raw[i]);
  }
  row.qorMedian = spreadOf(qor).median;
  row.rawMedian = spreadOf(raw).median;
  row.ratio = spreadOf(ratios);
  return row;
}

Row valueRow(const std::string& name, const SideBySide& samples, const std::string& unit,
             RatioKind kind, const std::string& target, double targetValue) {
  Row row = rowHead(name, samples, unit, kind, target, targetValue);
  // No division here: the ratio columns carry the figures themselves. An empty raw side gives a
  // median of 0, which print shows as a dash.
  row.ratio = spreadOf(samples.qor);
  row.qorMedian = row.ratio.median;
  row.rawMedian = spreadOf(samples.raw).median;
  return row;
}

void Report::add(Row row) {
  all.push_back(std::move(row));
}

namespace {

const char* kindText(RatioKind kind) {
  switch (kind) {
    case RatioKind::TimeOverRaw:
      return "x raw time";
    case RatioKind::ShareOfRaw:
      return "of raw throughput";
    case RatioKind::OverPayload:
      return "x payload";
    case RatioKind::PerCall:
      return "per call";
    case RatioKind::AtLeast:
    case RatioKind::AtMost:
      return "every round";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind is not handled.
  return "";
}

}  // namespace

void Report::print() const {
  std::printf("\n%-42s %14s %14s %-9s %22s %-18s %-9s %s\n", "measurement", measured.c_str(), "raw",
              "unit", "ratio median (min-max)", "ratio", "target", "");
  for (const Row& row : all) {
    char raw[32] = "-";
    if (row.rawMedian != 0) std::snprintf(raw, sizeof raw, "%14.3f", row.rawMedian);
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.3f (%.3f-%.3f)", row.ratio.median, row.ratio.min,
                  row.ratio.max);
    std::printf("%-42s %14.3f %14s %-9s %22s %-18s %-9s %s\n", row.name.c_str(), row.qorMedian, raw,
                row.unit.c_str(), ratio, kindText(row.kind), row.target.c_str(),
                row.target.empty() ? "" : (row.met() ? "met" : "NOT met"));
  }
  std::fflush(stdout);
}

void Report::writeCsv(const std::string& path) const {
  // Replaces an existing file, but does not create a missing directory.
  std::ofstream csv(path);
  csv << "measurement,unit,qorrpc_median,raw_median,ratio_median,ratio_min,ratio_max,ratio_kind,"
         "target,met,runs\n";
  for (const Row& row : all) {
    // The text fields are quoted because names such as "1,000 small calls" contain commas. Quotes
    // inside a field are not doubled, so names and targets must not contain any.
    csv << '"' << row.name << "\"," << row.unit << ',' << row.qorMedian << ',' << row.rawMedian
        << ',' << row.ratio.median << ',' << row.ratio.min << ',' << row.ratio.max << ",\""
        << kindText(row.kind) << "\",\"" << row.target << "\"," << (row.met() ? "yes" : "no") << ','
        << row.runs << '\n';
  }
}

}  // namespace bench
