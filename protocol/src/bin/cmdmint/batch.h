// Minting for a whole list of users in one run: the maker key read once, the users' requests
// made on several threads, the output in the list's order. The pieces: batch_line_reader (the
// list as a stream), batch_work_queue (the chunks in flight, capped whatever --jobs says),
// batch_workers and batch_minter (the threads and what each does per user), batch_output (the
// held-back result), batch_names (the duplicate check), batch_progress (the terminal line).
//
// Nothing reaches standard output unless every line of the list is good. The list is read
// once, as a stream, and each URL goes to an unlinked temporary file as it is made; only when
// the last line has passed is that file copied to standard output. A second reading of the
// list (check first, mint after) would parse every key twice, could not take a pipe, and would
// trust the file not to change in between; the price here is disk space for the output.
#pragma once
#include <cstdint>
#include <string>

#include "bip32_sec/maker.h"
#include "common/result.h"

namespace vok::cmdmint {

struct BatchRequest {
    std::string list_path;  // "-" is standard input
    std::string scheme;
    std::string plain;
    unsigned jobs = 1;
    bool progress = false;  // a progress line on standard error
};

/// How a list run ended. A run with bad lines has printed each of them on standard error
/// ("cmdmint: LIST:LINE: REASON", in line order) and nothing on standard output.
struct BatchOutcome {
    std::uint64_t users = 0;
    std::uint64_t bad_lines = 0;
};

/// Mints `request.plain` for every user of the list, signed by `signer`, and writes NAME TAB URL LF
/// for each, in the list's order, to `out_fd`; bad lines and the progress line go to `err_fd`.
/// The failure text is a fault of the run itself (the list unreadable, no temporary file, a
/// failed write), not of a line.
Result<BatchOutcome, std::string> mint_for_list(const BatchRequest& request, const bip32_sec::Signer& signer,
                                                int out_fd, int err_fd);

/// The CPUs this process may run on.
unsigned available_cpus();

}  // namespace vok::cmdmint
