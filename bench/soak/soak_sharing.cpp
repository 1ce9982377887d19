/*
 * Works out how much array echoes overlapped in time and how their cost per MiB went with it. The
 * echoes are sorted by start, each is compared with the neighbours that can overlap it, and its
 * cost goes into the row for that many neighbours.
 */
#include "soak_sharing.h"

#include <algorithm>

namespace soak {

namespace {

// 2 MiB in 6000 microseconds give 3 ms per MiB; an echo without payload gives 0 instead of a
// division by zero.
double msPerMiB(const ArrayEcho& echo) {
  const double mib = static_cast<double>(echo.bytes) / (1024.0 * 1024.0);
  return mib > 0 ? static_cast<double>(echo.endMicros - echo.startMicros) / 1000.0 / mib : 0.0;
}

}  // namespace

Sharing shareOfServer(std::vector<ArrayEcho> echoes) {
  Sharing sharing;
  // The mean and the percentiles below need at least one echo.
  if (echoes.empty()) return sharing;
  std::sort(echoes.begin(), echoes.end(),
            [](const ArrayEcho& a, const ArrayEcho& b) { return a.startMicros < b.startMicros; });
  std::int64_t longest = 0;
  for (const ArrayEcho& echo : echoes)
    longest = std::max(longest, echo.endMicros - echo.startMicros);

  std::vector<SharingRow> rows;
  double othersSum = 0;
  std::int64_t slowest = -1;
  for (std::size_t i = 0; i < echoes.size(); ++i) {
    const ArrayEcho& echo = echoes[i];
    // At least 1, as an echo shorter than a microsecond would otherwise divide by zero.
    const std::int64_t span = std::max<std::int64_t>(1, echo.endMicros - echo.startMicros);
    // Only echoes that started at most `longest` before this one can overlap it.
    const auto first =
        std::lower_bound(echoes.begin(), echoes.end(), echo.startMicros - longest,
                         [](const ArrayEcho& e, std::int64_t at) { return e.startMicros < at; });
    double others = 0;
    for (auto other = first; other != echoes.end() && other->startMicros < echo.endMicros;
         ++other) {
      // Skipped by position, since another echo may have the very same times.
      if (other == echoes.begin() + static_cast<std::ptrdiff_t>(i)) continue;
      const std::int64_t overlap = std::min(echo.endMicros, other->endMicros) -
                                   std::max(echo.startMicros, other->startMicros);
      // For an echo of 1000 microseconds, one neighbour throughout and another for 500 give 1.5,
      // which goes into row 1.
      if (overlap > 0) others += static_cast<double>(overlap) / static_cast<double>(span);
    }
    othersSum += others;
    if (echo.endMicros - echo.startMicros > slowest) {
      slowest = echo.endMicros - echo.startMicros;
      sharing.slowestOthers = others;
    }
    const auto bin = static_cast<std::size_t>(others);
    if (rows.size() <= bin) rows.resize(bin + 1);
    SharingRow& row = rows[bin];
    row.others = static_cast<int>(bin);
    ++row.echoes;
    // Holds the sum until the loop below divides it by the count.
    row.meanMsPerMiB += msPerMiB(echo);
    row.slowestMsPerMiB = std::max(row.slowestMsPerMiB, msPerMiB(echo));
  }
  for (SharingRow& row : rows) {
    if (row.echoes == 0) continue;
    row.meanMsPerMiB /= static_cast<double>(row.echoes);
    sharing.rows.push_back(row);
  }
  sharing.meanOthers = othersSum / static_cast<double>(echoes.size());
  std::vector<std::int64_t> times;
  times.reserve(echoes.size());
  for (const ArrayEcho& echo : echoes) times.push_back(echo.endMicros - echo.startMicros);
  std::sort(times.begin(), times.end());
  const auto within = [&times](double share) {
    // Rounds down to an existing entry: with 200 echoes, 0.99 * 199 is 197.01, so index 197 in
    // rising order.
    const auto at = static_cast<std::size_t>(share * static_cast<double>(times.size() - 1));
    return static_cast<double>(times[at]) / 1000.0;
  };
  sharing.p99Ms = within(0.99);
  sharing.p999Ms = within(0.999);
  return sharing;
}

}  // namespace soak
