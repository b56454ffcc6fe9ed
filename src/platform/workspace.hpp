#pragma once

// The workspace database: one SQLite file per workspace holding the run
// requests, optimizer jobs and every record of the runs it keeps.

#include "platform/workspace/store.hpp"
#include "platform/workspace/seed_rewards.hpp"
#include "platform/workspace/optimizer_jobs.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/read.hpp"
