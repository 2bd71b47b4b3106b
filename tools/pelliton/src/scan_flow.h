// `pelliton scan`: the scan job of the data source's scan-to-file flow, on the command line.
//
// Per image: wait for the card (the first one with "Waiting for input card", later ones with
// the data source's prompts), then QDX450_StartScan, QDX450_SetScanParameter,
// QDX450_StartScanPage, QDX450_ReadData in blocks until the area's lines are in or the card
// ends, QDX450_StopScanPage (which feeds the card out) and QDX450_StopScan. Every started page
// is stopped and every started job ended on every path, Ctrl-C included.
#pragma once

#include "device_session.h"
#include "row_sink.h"
#include "scan_job.h"

namespace orvel::pelliton {

// Lines asked of QDX450_ReadData at a time: at most 2 MiB and half the page, at least 5, as
// the data source reads; each call then returns soon enough for Ctrl-C to be noticed.
std::uint32_t blockLines(std::uint32_t lineBytes, std::uint32_t lines);

// Each image goes to `sink` as its lines arrive; a page is committed when all its lines are in
// and aborted otherwise, so a job that stops keeps the images before it and no part of the
// page it stopped in.
ExitStatus runScan(ToolContext& ctx, const ScanJob& job, RowSink& sink);

}  // namespace orvel::pelliton
