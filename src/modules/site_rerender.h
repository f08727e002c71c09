#pragma once
// Renders the nginx text of many stored sites again as one change (the start-up repair after the
// engine's image or the renderer changed): only files whose text differs are written, nginx tests
// the whole set once and reloads at most once. A site whose text nginx refuses gets its files back
// as they were and is named in the log; the others keep their new text.
#include <cstddef>
#include <string>
#include <vector>

namespace pl::modules {

struct RerenderReport {
    size_t sites = 0;    // asked for
    size_t changed = 0;  // sites with a file written or removed and kept
    size_t refused = 0;  // sites whose new text was taken back
    size_t failed = 0;   // sites that could not be read or rendered
    int tests = 0;       // nginx -t runs
    bool reloaded = false;
};

// Holds the site-change lock for the whole run, so no edit interleaves with it.
RerenderReport RerenderSitesTogether(const std::vector<std::string>& site_ids);

}  // namespace pl::modules
