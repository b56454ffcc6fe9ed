// The service contract served at GET /openapi.yaml, byte for byte. One
// piece per route path, in the order they are served, so that a route's
// block is edited without touching its neighbours; the shared schemas come
// last.

#include <array>
#include <string>
#include <string_view>

#include "gepa/service/endpoints.hpp"

namespace quarn_gepa::service {
namespace {

// Must stay the first piece: it opens the document and ends with the "paths:" key, whose entries
// the route pieces supply at an indentation of two spaces. The security list holds alternatives,
// and its empty entry makes the bearer token optional in the contract, since a service may run
// without one; /health replaces the list with the empty entry alone. The description is a folded
// block because its text contains a colon followed by a space, which an unquoted one-line YAML
// value cannot hold. The raw string's delimiter lets quotes and parentheses stand unescaped; only
// the closing sequence with "yaml" ends it.
constexpr std::string_view kHeader = R"yaml(openapi: 3.1.0
info:
  title: Quarn Radizarari GEPA optimizer service
  version: 1.1.0
  description: >-
    Long-lived GEPA optimization service: accepts run submissions, runs them
    on a bounded pool of worker slots one engine step at a time, and streams
    their public events over a WebSocket. One request per connection; every
    response but the WebSocket's 101 carries Content-Type, Content-Length and
    "Connection: close". When the service has a bearer token, every route but
    /health requires "Authorization: Bearer <token>".
servers:
  - url: http://127.0.0.1:8879
security:
  - {}
  - bearerAuth: []
paths:
)yaml";

// /health
constexpr std::string_view kPathHealth = R"yaml(  /health:
    get:
      operationId: health
      summary: Liveness of the service process
      security:
        - {}
      responses:
        "200":
          description: The service is up
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Health"
)yaml";

// /whoami
constexpr std::string_view kPathWhoami = R"yaml(  /whoami:
    get:
      operationId: whoami
      summary: The heartbeat record of this service (without last_seen)
      responses:
        "200":
          description: Service identity
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Whoami"
)yaml";

// /v1/optimizer/capabilities
constexpr std::string_view kPathV1OptimizerCapabilities = R"yaml(  /v1/optimizer/capabilities:
    get:
      operationId: optimizerCapabilities
      summary: What this optimizer offers
      responses:
        "200":
          description: Capability document
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Capabilities"
)yaml";

// /v1/optimizer/status
constexpr std::string_view kPathV1OptimizerStatus = R"yaml(  /v1/optimizer/status:
    get:
      operationId: optimizerStatus
      summary: The capability document, under its status name
      responses:
        "200":
          description: Capability document
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Capabilities"
)yaml";

// /openapi.yaml
constexpr std::string_view kPathOpenapiyaml = R"yaml(  /openapi.yaml:
    get:
      operationId: openapi
      summary: This document
      responses:
        "200":
          description: The service contract
          content:
            application/yaml:
              schema:
                type: string
)yaml";

// /service/stop
constexpr std::string_view kPathServiceStop = R"yaml(  /service/stop:
    post:
      operationId: serviceStop
      summary: Whether the service may be stopped (it keeps running either way)
      responses:
        "200":
          description: No run request is queued, leased or running
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/ServiceStopIdle"
        "409":
          description: >-
            Code service_stop_refused_runs_active; detail holds active_run_count
            and instance_id
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/ErrorEnvelope"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs
constexpr std::string_view kPathRuns = R"yaml(  /runs:
    get:
      operationId: listRuns
      summary: Public Run records, oldest submission first, offset-paginated
      parameters:
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
        - name: status
          in: query
          schema:
            type: string
        - name: since
          in: query
          schema:
            type: string
        - name: until
          in: query
          schema:
            type: string
      responses:
        "200":
          description: A page of runs
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/RunPage"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
    post:
      operationId: createRun
      summary: Submit a run
      parameters:
        - name: Idempotency-Key
          in: header
          schema:
            type: string
      requestBody:
        required: true
        content:
          application/json:
            schema:
              $ref: "#/components/schemas/RunRequest"
      responses:
        "200":
          description: The run an earlier submission with the same key and body created
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Run"
        "201":
          description: The run was queued
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Run"
        "400":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}
constexpr std::string_view kPathRunsRunid = R"yaml(  /runs/{run_id}:
    get:
      operationId: getRun
      summary: The public Run record
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: The run
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Run"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
    delete:
      operationId: deleteRun
      summary: Delete a terminal run's directory and its run requests
      description: >-
        Answers 204 also for a run the workspace does not know. A run that is
        not terminal is refused with 409 not_terminal; a run directory outside
        the service's runs root with 422; a directory that cannot be removed
        with 500, its rows kept.
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "204":
          description: Deleted (or nothing to delete)
        "409":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/state
constexpr std::string_view kPathRunsRunidState = R"yaml(  /runs/{run_id}/state:
    get:
      operationId: getRunState
      summary: The run state document (the Run record with the raw cursor, pending work and queues)
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: The run state document
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/RunState"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/stats
constexpr std::string_view kPathRunsRunidStats = R"yaml(  /runs/{run_id}/stats:
    get:
      operationId: getRunStats
      summary: Run transition statistics from the run's transition log
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: Run transition statistics
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/RunTransitionStats"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/events
constexpr std::string_view kPathRunsRunidEvents = R"yaml(  /runs/{run_id}/events:
    get:
      operationId: getRunEvents
      summary: The run's public events, whole and unpaged
      description: >-
        Every public event of the run's event feed (the newest 50,000), optionally only those of one lane (compared exactly). No other parameter is read.
      parameters:
        - $ref: "#/components/parameters/RunId"
        - name: lane
          in: query
          schema:
            type: string
      responses:
        "200":
          description: The run's public events in feed order
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/RunEvents"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/limits
constexpr std::string_view kPathRunsRunidLimits = R"yaml(  /runs/{run_id}/limits:
    get:
      operationId: getRunLimits
      summary: The run's limit snapshot, computed on demand
      description: >-
        404 run_not_found while the run has no workspace; 500 internal when its workspace holds no run-limit record.
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: The run's limit snapshot
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/LimitSnapshot"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/timings
constexpr std::string_view kPathRunsRunidTimings = R"yaml(  /runs/{run_id}/timings:
    get:
      operationId: getRunTimings
      summary: Phase timing rows and their summary
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: Phase timing rows and their summary
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/RunTimings"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/storage
constexpr std::string_view kPathRunsRunidStorage = R"yaml(  /runs/{run_id}/storage:
    get:
      operationId: getRunStorage
      summary: The run's storage report
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: The run's storage report
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/GenericDocument"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/candidates
constexpr std::string_view kPathRunsRunidCandidates = R"yaml(  /runs/{run_id}/candidates:
    get:
      operationId: listCandidates
      summary: The run's candidates, filtered, sorted and offset-paginated
      description: >-
        accepted: 1, yes, true or 0, no, false (case and blanks ignored); generation: an unsigned decimal; sort: candidate_id, generation, train_score or heldout_score, "-" before it for descending (any other key is 422 invalid_config).
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
        - name: accepted
          in: query
          schema:
            type: string
        - name: generation
          in: query
          schema:
            type: string
        - name: sort
          in: query
          schema:
            type: string
            enum: [candidate_id, generation, train_score, heldout_score, -candidate_id,
              -generation, -train_score, -heldout_score]
      responses:
        "200":
          description: A page of candidates
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/CandidatePage"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/optimizer-events
constexpr std::string_view kPathRunsRunidOptimizerevents = R"yaml(  /runs/{run_id}/optimizer-events:
    get:
      operationId: getOptimizerEvents
      summary: A page of the run's optimizer events after an exclusive sequence cursor
      description: >-
        after_sequence (default 0) and limit (default 500, 0 read as 1, at most 2000) are unsigned decimals; any other value is 422 invalid_config. Runs the service does not hold are looked up in the GEPA home's run index.
      parameters:
        - $ref: "#/components/parameters/RunId"
        - name: after_sequence
          in: query
          schema:
            type: string
            pattern: "^[0-9]{1,19}$"
        - name: limit
          in: query
          schema:
            type: string
            pattern: "^[0-9]{1,19}$"
      responses:
        "200":
          description: A page of the run's optimizer events
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/OptimizerEventPage"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/candidate-seed-rewards
constexpr std::string_view kPathRunsRunidCandidateseedrewards = R"yaml(  /runs/{run_id}/candidate-seed-rewards:
    get:
      operationId: listRunSeedRewards
      summary: Per-seed reward rows of the run
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
        - name: split
          in: query
          schema:
            type: string
        - name: evaluation_stage
          in: query
          schema:
            type: string
        - name: stage
          in: query
          schema:
            type: string
        - name: seed_id
          in: query
          schema:
            type: string
        - name: task_id
          in: query
          schema:
            type: string
      responses:
        "200":
          description: A page of per-seed reward rows
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/SeedRewardPage"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/rollouts/{rollout_id}
constexpr std::string_view kPathRunsRunidRolloutsRolloutid = R"yaml(  /runs/{run_id}/rollouts/{rollout_id}:
    get:
      operationId: getRollout
      summary: One rollout, with its trajectory when include=trajectory
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/RolloutId"
        - name: include
          in: query
          schema:
            type: string
      responses:
        "200":
          description: One rollout
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Rollout"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/artifacts/{name}
constexpr std::string_view kPathRunsRunidArtifactsName = R"yaml(  /runs/{run_id}/artifacts/{name}:
    get:
      operationId: getArtifact
      summary: One file the run recorded, its bytes unchanged
      description: >-
        The name is a well-known name (events.jsonl, event_feed.jsonl,
        manifest.json, result_manifest.json, frontier.json,
        candidate_registry.json, events.normalized.jsonl,
        normalized_event_feed.jsonl, score_chart.svg, score_chart.png,
        cache_profile.json) or the file name of one of the run's artifact
        references; it is never used as a path, and no file outside the run
        directory is served. The content type follows the served file's
        suffix.
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/ArtifactName"
      responses:
        "200":
          description: The artifact's bytes
          content:
            application/json:
              schema: {}
            application/x-ndjson:
              schema: {}
            image/svg+xml:
              schema: {}
            image/png:
              schema: {}
            application/octet-stream:
              schema: {}
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/candidates/{candidate_id}
constexpr std::string_view kPathRunsRunidCandidatesCandidateid = R"yaml(  /runs/{run_id}/candidates/{candidate_id}:
    get:
      operationId: getCandidate
      summary: One candidate
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/CandidateId"
      responses:
        "200":
          description: One candidate
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Candidate"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/candidates/{candidate_id}/rollouts
constexpr std::string_view kPathRunsRunidCandidatesCandidateidRollouts = R"yaml(  /runs/{run_id}/candidates/{candidate_id}/rollouts:
    get:
      operationId: listCandidateRollouts
      summary: The candidate's rollouts by task id
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/CandidateId"
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
      responses:
        "200":
          description: A page of rollouts
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/RolloutPage"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/candidates/{candidate_id}/seed-rewards
constexpr std::string_view kPathRunsRunidCandidatesCandidateidSeedrewards = R"yaml(  /runs/{run_id}/candidates/{candidate_id}/seed-rewards:
    get:
      operationId: listCandidateSeedRewards
      summary: Per-seed reward rows of one candidate
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/CandidateId"
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
        - name: split
          in: query
          schema:
            type: string
        - name: evaluation_stage
          in: query
          schema:
            type: string
        - name: stage
          in: query
          schema:
            type: string
        - name: seed_id
          in: query
          schema:
            type: string
        - name: task_id
          in: query
          schema:
            type: string
      responses:
        "200":
          description: A page of per-seed reward rows
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/SeedRewardPage"
        "404":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/artifacts
constexpr std::string_view kPathRunsRunidArtifacts = R"yaml(  /runs/{run_id}/artifacts:
    delete:
      operationId: dropArtifacts
      summary: Remove the run's artifact files
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "204":
          description: Removed
        "404":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/stop
constexpr std::string_view kPathRunsRunidStop = R"yaml(  /runs/{run_id}/stop:
    post:
      operationId: stopRun
      summary: Complete the run now, recording a stop result (no engine step runs)
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "202":
          description: Record the run's result and complete it
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Run"
        "404":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/cancel
constexpr std::string_view kPathRunsRunidCancel = R"yaml(  /runs/{run_id}/cancel:
    post:
      operationId: cancelRun
      summary: Cancel the run
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "202":
          description: Cancel the run
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Run"
        "404":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/pause
constexpr std::string_view kPathRunsRunidPause = R"yaml(  /runs/{run_id}/pause:
    post:
      operationId: pauseRun
      summary: Pause the run
      parameters:
        - $ref: "#/components/parameters/RunId"
      requestBody:
        required: false
        content:
          application/json:
            schema:
              $ref: "#/components/schemas/PauseRequest"
      responses:
        "202":
          description: Pause the run
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Run"
        "404":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/resume
constexpr std::string_view kPathRunsRunidResume = R"yaml(  /runs/{run_id}/resume:
    post:
      operationId: resumeRun
      summary: Resume a paused run
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "202":
          description: Resume a paused run
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Run"
        "404":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/step
constexpr std::string_view kPathRunsRunidStep = R"yaml(  /runs/{run_id}/step:
    post:
      operationId: stepRun
      summary: One worker cycle of a manual-step run
      description: >-
        Claims the run when it is queued, starts it when claimed, then advances
        it by one engine step per call; never another run. 422 for a run not
        submitted with manual_step; 409 when the run is being stepped by
        another caller.
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: The run's new events, cursor phase and terminal flag
          content:
            application/json:
              schema:
                type: object
                required: [cursor_phase, events, run_id, terminal]
                properties:
                  cursor_phase:
                    type: string
                  events:
                    type: array
                    items:
                      type: object
                      required: [kind, payload, seq, ts, type]
                      properties:
                        kind:
                          type: string
                        payload: {}
                        seq:
                          type: integer
                          minimum: 0
                        ts:
                          type: string
                        type:
                          type: string
                          enum: [event]
                  run_id:
                    type: string
                  terminal:
                    type: boolean
        "404":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/compact
constexpr std::string_view kPathRunsRunidCompact = R"yaml(  /runs/{run_id}/compact:
    post:
      operationId: compactRun
      summary: Compact a terminal run's storage (a dry run unless dry_run is false)
      parameters:
        - $ref: "#/components/parameters/RunId"
      requestBody:
        required: false
        content:
          application/json:
            schema:
              oneOf:
                - type: object
                  properties:
                    dry_run:
                      type: boolean
                      default: true
                    profile:
                      type: string
                      enum: [debug, compact, minimal]
                      default: compact
                    status:
                      type:
                        - array
                        - "null"
                      items:
                        type: string
                - type: array
                  maxItems: 3
      responses:
        "200":
          description: Compact a terminal run's storage
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/GenericDocument"
        "404":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/ws
constexpr std::string_view kPathRunsRunidWs = R"yaml(  /runs/{run_id}/ws:
    get:
      operationId: streamRun
      summary: WebSocket run stream
      description: >-
        Upgrade to a WebSocket. The first client frame must be a masked text
        frame {"type": "subscribe", "kinds": [EventKind or "*"], "since": n}
        within 30 seconds; the service answers "subscribed", then about every
        500 ms the new "event" frames and a "status" frame, until a "terminal"
        frame and a close frame. "truncated" and "error" frames may appear.
        Later client frames control the run: {"type": "stop" | "cancel" |
        "pause" | "resume" | "step", "timeout_seconds": n}. Client frames are
        at most 64 KiB.
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "101":
          description: Switching Protocols
        "400":
          $ref: "#/components/responses/Error"
        "404":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /campaigns/{campaign_id}/usage
constexpr std::string_view kPathCampaignsCampaignidUsage = R"yaml(  /campaigns/{campaign_id}/usage:
    get:
      operationId: getCampaignUsage
      summary: Summed cost and usage of the campaign's terminal runs
      parameters:
        - name: campaign_id
          in: path
          required: true
          schema:
            type: string
      responses:
        "200":
          description: Campaign usage
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/CampaignUsage"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /workspace
constexpr std::string_view kPathWorkspace = R"yaml(  /workspace:
    get:
      operationId: getWorkspace
      summary: The workspace summary
      responses:
        "200":
          description: Run counts, liveness, the scheduler and the run status summary
          content:
            application/json:
              schema:
                type: object
                required: [liveness, run_status, runs, scheduler, schema_version]
                properties:
                  liveness:
                    type: object
                    required: [last_progress_at, oldest_queued_age_seconds, running_count]
                  run_status:
                    type: object
                    required: [active_leases, counts, projected_status_counts, queued_reasons, raw_status_counts, worker_slots]
                  runs:
                    type: object
                    required: [by_status, total]
                  scheduler:
                    type: object
                    required: [active_workers, idle_workers, queued, queued_blocked, queued_runnable, worker_count, workers]
                  schema_version:
                    type: string
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /workspace/usage
constexpr std::string_view kPathWorkspaceUsage = R"yaml(  /workspace/usage:
    get:
      operationId: getWorkspaceUsage
      summary: Bytes used per run directory
      responses:
        "200":
          description: Bytes used per run directory
          content:
            application/json:
              schema:
                type: object
                required: [runs, total_bytes]
                properties:
                  runs:
                    type: array
                    items:
                      type: object
                      required: [bytes, run_id]
                      properties:
                        bytes:
                          type: integer
                          minimum: 0
                        run_id:
                          type: string
                  total_bytes:
                    type: integer
                    minimum: 0
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /workspace/storage
constexpr std::string_view kPathWorkspaceStorage = R"yaml(  /workspace/storage:
    get:
      operationId: getWorkspaceStorage
      summary: The workspace storage health report
      responses:
        "200":
          description: The workspace storage health report
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/GenericDocument"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /workspace/prune
constexpr std::string_view kPathWorkspacePrune = R"yaml(  /workspace/prune:
    post:
      operationId: pruneWorkspace
      summary: Delete the terminal runs (a dry run unless dry_run is false)
      description: >-
        Only terminal runs whose directories lie inside the service's runs root
        are listed and removed; a directory that cannot be removed fails the
        call with 500 and keeps its rows.
      requestBody:
        required: false
        content:
          application/json:
            schema:
              type: object
              properties:
                dry_run:
                  type: boolean
                  default: true
                status:
                  type: array
                  items:
                    type: string
      responses:
        "200":
          description: The selected run ids
          content:
            application/json:
              schema:
                type: object
                required: [dry_run, run_ids]
                properties:
                  dry_run:
                    type: boolean
                  run_ids:
                    type: array
                    items:
                      type: string
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /workspace/compact
constexpr std::string_view kPathWorkspaceCompact = R"yaml(  /workspace/compact:
    post:
      operationId: compactWorkspace
      summary: Compact the storage of the terminal runs (a dry run unless dry_run is false)
      requestBody:
        required: false
        content:
          application/json:
            schema:
              oneOf:
                - type: object
                  properties:
                    dry_run:
                      type: boolean
                      default: true
                    profile:
                      type: string
                      enum: [debug, compact, minimal]
                      default: compact
                    status:
                      type:
                        - array
                        - "null"
                      items:
                        type: string
                - type: array
                  maxItems: 3
      responses:
        "200":
          description: Compact the storage of selected runs
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/GenericDocument"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// Starts at column zero, which ends the "paths" mapping, so no route piece may come after it.
// References find these entries by name, so renaming one means changing each "$ref" to it in the
// route pieces and in kReadModelSchemas too. ErrorEnvelope mirrors error_envelope in http.cpp and
// forbids further keys, so the two must change together. In type lists "null" is quoted because it
// names a type; a bare null would be the YAML null value, which is what the phase enum of RunState
// lists. The text stops inside "schemas", at the depth where the next piece goes on.
constexpr std::string_view kComponents = R"yaml(components:
  securitySchemes:
    bearerAuth:
      type: http
      scheme: bearer
  parameters:
    RunId:
      name: run_id
      in: path
      required: true
      schema:
        type: string
    CandidateId:
      name: candidate_id
      in: path
      required: true
      schema:
        type: string
    RolloutId:
      name: rollout_id
      in: path
      required: true
      schema:
        type: string
    ArtifactName:
      name: name
      in: path
      required: true
      schema:
        type: string
    Limit:
      name: limit
      in: query
      schema:
        type: string
    Cursor:
      name: cursor
      in: query
      schema:
        type: string
  responses:
    Error:
      description: The error envelope
      content:
        application/json:
          schema:
            $ref: "#/components/schemas/ErrorEnvelope"
  schemas:
    ErrorEnvelope:
      type: object
      required: [error]
      additionalProperties: false
      properties:
        error:
          type: object
          required: [code, detail, message]
          additionalProperties: false
          properties:
            code:
              type: string
            detail: {}
            message:
              type: string
    ProcessIdentity:
      type: object
      required: [exe_digest, ownership_protocol, pid, start_identity]
      properties:
        exe_digest:
          type: [string, "null"]
        instance_id:
          type: string
        ownership_protocol:
          type: integer
          const: 2
        pid:
          type: integer
          minimum: 0
        start_identity:
          type: [string, "null"]
    Health:
      type: object
      required: [process, status]
      additionalProperties: false
      properties:
        process:
          $ref: "#/components/schemas/ProcessIdentity"
        status:
          type: string
          const: ok
    Whoami:
      type: object
      required: [bind, db_path, exe_digest, kind, lease_seconds, ownership_protocol, pid,
        run_roots, schema, service_url, source_id, start_identity, started_at, version,
        worker_id, workers, wrenlock_instance_id]
      properties:
        bind:
          type: string
        db_path:
          type: string
        exe_digest:
          type: [string, "null"]
        instance_id:
          type: string
        kind:
          type: string
          const: gepa-service
        lease_seconds:
          type: integer
        ownership_protocol:
          type: integer
        pid:
          type: integer
        run_roots:
          type: array
          maxItems: 0
        schema:
          type: string
          const: quarn.gepa_service.whoami.v2
        service_url:
          type: string
        source_id:
          type: string
        start_identity:
          type: [string, "null"]
        started_at:
          type: string
        version:
          type: string
        worker_id:
          type: string
        workers:
          type: integer
          minimum: 2
          maximum: 10
        wrenlock_instance_id:
          type: string
    Capabilities:
      type: object
      required: [algorithms, cancellation, compatibleTemplateIds, process, recipes, replay, status]
      additionalProperties: false
      properties:
        algorithms:
          type: array
          items:
            type: string
        cancellation:
          type: boolean
        compatibleTemplateIds:
          type: array
          items:
            type: string
        process:
          $ref: "#/components/schemas/ProcessIdentity"
        recipes:
          type: array
          items:
            type: string
        replay:
          type: boolean
        status:
          type: string
    ServiceStopIdle:
      type: object
      required: [instance_id, message, status]
      additionalProperties: false
      properties:
        instance_id:
          type: [string, "null"]
        message:
          type: string
        status:
          type: string
          const: ok
    EventKind:
      type: string
      enum:
        - run.status_changed
        - generation.started
        - proposer.completed
        - candidate.scored
        - candidate.accepted
        - candidate.rejected
        - heldout.started
        - heldout.completed
        - usage.tick
        - frontier.updated
        - run.terminal
    ProjectedRunEvent:
      type: object
      required: [kind, lane, payload, seq, ts]
      properties:
        kind:
          $ref: "#/components/schemas/EventKind"
        lane:
          type: string
        payload:
          type: object
        seq:
          type: integer
          minimum: 0
        ts:
          type: string
    Run:
      type: object
      description: The public Run record
      required: [best_candidate_id, candidate_count, checkpoint_sequence, config,
                 correlation, finished_at, generation, lease_expires_at, limits,
                 optimizer_terminal_cursor, outcome, phase, run_id, started_at, status,
                 submitted_at, timing_summary, totals, usage, worker_id]
      properties:
        best_candidate_id:
          type: [string, "null"]
        candidate_count:
          type: integer
          minimum: 0
        checkpoint_sequence:
          type: [integer, "null"]
        config:
          type: object
        correlation:
          type: [object, "null"]
        finished_at:
          type: [string, "null"]
        generation:
          type: integer
          minimum: 0
        lease_expires_at:
          type: [string, "null"]
        limits:
          type: [object, "null"]
        optimizer_terminal_cursor: {}
        outcome:
          type: [object, "null"]
          properties:
            result:
              type: string
              enum: [succeeded, failed, cancelled]
        phase:
          type: [string, "null"]
        run_id:
          type: string
        started_at:
          type: [string, "null"]
        status:
          type: string
          enum: [queued, running, paused, succeeded, failed, cancelled]
        submitted_at:
          type: string
        timing_summary:
          type: object
        totals:
          type: object
          required: [generations, rollouts]
          properties:
            generations:
              type: integer
              minimum: 0
            rollouts:
              type: integer
              minimum: 0
        usage:
          type: object
          required: [cost_usd, input_tokens, output_tokens]
          properties:
            cost_usd:
              type: [number, "null"]
            input_tokens:
              type: integer
              minimum: 0
            output_tokens:
              type: integer
              minimum: 0
        worker_id:
          type: [string, "null"]
    Credentials:
      type: object
      additionalProperties: false
      required: [resolver]
      properties:
        resolver:
          type: string
          description: env (broker is reserved)
        env_var:
          type: [string, "null"]
          description: One of the service's allowed credential variables
    RunRequest:
      type: object
      description: >-
        A run submission, decoded strictly: unknown and repeated keys are
        refused; every record may also be sent as the array of its values in
        declaration order.
      additionalProperties: false
      required: [container_url, policy, proposer, taskset, task_pools]
      properties:
        container_url:
          type: string
        output_dir:
          type: [string, "null"]
          description: Relative to the service's runs root, or absolute inside it
        policy:
          type: object
          additionalProperties: false
          required: [provider, model, credentials]
          properties:
            provider:
              type: string
            model:
              type: string
            api_family:
              type: string
              default: chat_completions
            credentials:
              $ref: "#/components/schemas/Credentials"
            base_url:
              type: [string, "null"]
            inference_url:
              type: [string, "null"]
            max_tokens:
              type: [integer, "null"]
              minimum: 0
            disable_reasoning:
              type: string
              default: auto
        proposer:
          type: object
          additionalProperties: false
          required: [provider, model, credentials]
          properties:
            provider:
              type: string
            model:
              type: string
            api_family:
              type: string
              default: chat_completions
            auth_mode:
              type: [string, "null"]
            base_url:
              type: [string, "null"]
              description: https, or http on a loopback host
            credentials:
              $ref: "#/components/schemas/Credentials"
            copy_host_auth:
              type: [boolean, "null"]
            codex_home:
              type: [string, "null"]
              description: Under one of the service's agent home roots
        taskset:
          type: object
          additionalProperties: false
          required: [train_ids, heldout_ids]
          properties:
            train_ids:
              type: array
              items:
                type: string
            heldout_ids:
              type: array
              items:
                type: string
        task_pools:
          type: object
          additionalProperties: false
          properties:
            pareto:
              type: array
              items:
                type: string
            minibatch:
              type: array
              items:
                type: string
            reflection:
              type: array
              items:
                type: string
            heldout:
              type: array
              items:
                type: string
        manual_step:
          type: boolean
          default: false
        stop_conditions:
          type: array
          items:
            type: object
            required: [kind]
            properties:
              kind:
                type: string
                enum: [max_rollouts, max_wall_seconds, max_generations, max_cost_usd,
                       no_improvement, score_threshold, external_signal]
        advanced:
          type: object
          additionalProperties: false
          properties:
            pipeline:
              type: [object, "null"]
            budgets:
              type: [object, "null"]
            timeouts:
              type: [object, "null"]
            policy_io: {}
            proposer_io:
              type: [object, "null"]
            adaptive_rollout_concurrency:
              type: [boolean, "null"]
        campaign_id:
          type: [string, "null"]
        supersedes_request_id:
          type: [string, "null"]
        correlation:
          type: [object, "null"]
    PauseRequest:
      type: object
      additionalProperties: false
      properties:
        timeout_seconds:
          type: integer
          minimum: 1
          maximum: 14400
    Page:
      type: object
      required: [items, next_cursor]
      properties:
        items:
          type: array
        next_cursor:
          type: [string, "null"]
    GenericDocument:
      type: object
)yaml";

// The read models' documents; they continue the schemas of kComponents,
// which must stay the piece before this one.
constexpr std::string_view kReadModelSchemas = R"yaml(    DurationSummary:
      type: object
      required: [count, max, min, p50, p95, total]
      additionalProperties: false
      properties:
        count:
          type: integer
          minimum: 0
        max:
          type: [number, "null"]
        min:
          type: [number, "null"]
        p50:
          type: [number, "null"]
        p95:
          type: [number, "null"]
        total:
          type: [number, "null"]
    RunEvents:
      type: object
      required: [events, run_id]
      additionalProperties: false
      properties:
        events:
          type: array
          items:
            $ref: "#/components/schemas/ProjectedRunEvent"
        run_id:
          type: string
    WorkQueue:
      type: object
      required: [count, items]
      additionalProperties: false
      properties:
        count:
          type: integer
          minimum: 0
        items: {}
    RunState:
      type: object
      required: [best_candidate_id, candidate_count, cost_usd, cursor, error_summary, generation,
        heldout_candidate_index, metadata, pending, phase, pipeline, proposal_index, queues,
        rollout_count, run, run_id, state_history, status, terminal_summary, usage]
      additionalProperties: false
      properties:
        active_evaluation: {}
        best_candidate_id:
          type: [string, "null"]
        candidate_count:
          type: integer
          minimum: 0
        checkpoint_sequence:
          type: integer
          minimum: 0
        cost_usd:
          type: [number, "null"]
        cursor:
          type: [object, "null"]
        error_summary: {}
        generation:
          type: integer
          minimum: 0
        heldout_candidate_index:
          type: integer
          minimum: 0
        metadata: {}
        pending:
          type: object
          required: [effect_id, job_id, reservation_ids]
          additionalProperties: false
          properties:
            effect_id:
              type: [string, "null"]
            job_id:
              type: [string, "null"]
            reservation_ids:
              type: array
              items:
                type: string
            rollout_task_id:
              type: [string, "null"]
        phase:
          enum: [initializing, seed_full_train, generation_start, proposer_waiting,
            candidate_minibatch, candidate_full_train, heldout, finalizing, paused, completed,
            failed, cancelled, null]
        pipeline:
          type: [object, "null"]
        proposal_index:
          type: integer
          minimum: 0
        queues:
          type: object
          required: [evaluate, proposal, propose, rollout]
          additionalProperties: false
          properties:
            evaluate:
              $ref: "#/components/schemas/WorkQueue"
            proposal:
              $ref: "#/components/schemas/WorkQueue"
            propose:
              $ref: "#/components/schemas/WorkQueue"
            rollout:
              $ref: "#/components/schemas/WorkQueue"
        rollout_count:
          type: integer
          minimum: 0
        run:
          $ref: "#/components/schemas/Run"
        run_id:
          type: string
        state_history: {}
        status:
          type: string
          enum: [queued, running, paused, succeeded, failed, cancelled]
        terminal_summary: {}
        usage: {}
        usage_ledger: {}
    RunTransitionStats:
      type: object
      required: [candidate, entity_counts, latest_state_counts, minibatch, proposer, rollout, run,
        run_id, schema_version, source, throughput, transition_count, usage]
      additionalProperties: false
      properties:
        candidate:
          type: object
          required: [active_count, count, duration_seconds, minibatch_decision_seconds,
            terminal_count]
          properties:
            active_count:
              type: integer
              minimum: 0
            count:
              type: integer
              minimum: 0
            duration_seconds:
              $ref: "#/components/schemas/DurationSummary"
            minibatch_decision_seconds:
              $ref: "#/components/schemas/DurationSummary"
            terminal_count:
              type: integer
              minimum: 0
        entity_counts:
          type: object
          additionalProperties:
            type: integer
            minimum: 0
        latest_state_counts:
          type: object
          additionalProperties:
            type: object
            additionalProperties:
              type: integer
              minimum: 0
        minibatch:
          type: object
          required: [pass_rate, passed, rejected]
          properties:
            pass_rate:
              type: [number, "null"]
            passed:
              type: integer
              minimum: 0
            rejected:
              type: integer
              minimum: 0
        proposer:
          type: object
          required: [lifecycle_seconds, llm_duration_seconds, round_count]
          properties:
            lifecycle_seconds:
              $ref: "#/components/schemas/DurationSummary"
            llm_duration_seconds:
              $ref: "#/components/schemas/DurationSummary"
            round_count:
              type: integer
              minimum: 0
        rollout:
          type: object
          required: [count, duration_seconds, max_concurrent, upstream_429_count,
            upstream_429_rate]
          properties:
            count:
              type: integer
              minimum: 0
            duration_seconds:
              $ref: "#/components/schemas/DurationSummary"
            max_concurrent:
              type: integer
              minimum: 0
            upstream_429_count:
              type: integer
              minimum: 0
            upstream_429_rate:
              type: [number, "null"]
        run:
          type: object
          required: [duration_seconds, finished_at, started_at, status, wall_seconds]
          properties:
            duration_seconds:
              type: [number, "null"]
            finished_at:
              type: [string, "null"]
            started_at:
              type: [string, "null"]
            status:
              type: string
              enum: [queued, running, paused, succeeded, failed, cancelled]
            wall_seconds:
              type: [number, "null"]
        run_id:
          type: string
        schema_version:
          type: string
          const: gepa_run_transition_stats.v1
        source:
          type: object
          required: [exists, kind, path]
          properties:
            exists:
              type: boolean
            kind:
              type: string
              const: transitions.sqlite
            path:
              type: string
        throughput:
          type: object
          required: [candidates_per_proposer_minute, passing_candidates_per_proposer_minute,
            pareto_delta_per_proposer_minute, rollouts_per_rollout_runtime_minute,
            rollouts_per_wall_minute]
          additionalProperties:
            type: [number, "null"]
        transition_count:
          type: integer
          minimum: 0
        usage:
          type: object
          required: [cost_usd, total_tokens]
          properties:
            cost_usd:
              type: [number, "null"]
            total_tokens:
              type: integer
              minimum: 0
    LimitSnapshot:
      type: object
      required: [events, generated_at, limits, nearest_limit, run_id, schema_version]
      properties:
        events:
          type: array
        generated_at:
          type: string
        limits:
          type: array
        nearest_limit:
          type: [object, "null"]
        run_id:
          type: string
        schema_version:
          type: string
    TimingSummary:
      type: object
      required: [latest_proposer_finished_at, latest_proposer_seconds, latest_rollout_finished_at,
        latest_rollout_seconds, proposer_round_count, proposer_total_seconds,
        rollout_batch_count, rollout_count, rollout_total_seconds]
      additionalProperties: false
      properties:
        latest_proposer_finished_at:
          type: [string, "null"]
        latest_proposer_seconds:
          type: [number, "null"]
        latest_rollout_finished_at:
          type: [string, "null"]
        latest_rollout_seconds:
          type: [number, "null"]
        proposer_round_count:
          type: integer
          minimum: 0
        proposer_total_seconds:
          type: [number, "null"]
        rollout_batch_count:
          type: integer
          minimum: 0
        rollout_count:
          type: integer
          minimum: 0
        rollout_total_seconds:
          type: [number, "null"]
    RunTimings:
      type: object
      required: [run_id, summary, timings]
      additionalProperties: false
      properties:
        run_id:
          type: string
        summary:
          $ref: "#/components/schemas/TimingSummary"
        timings:
          type: array
          items:
            type: object
            required: [lane, run_id, timing_id]
    Candidate:
      type: object
      required: [accepted, candidate_id, generation, heldout_score, parent_id, program,
        rejection_reason, run_id, seed_counts, seed_rewards, train_score]
      additionalProperties: false
      properties:
        accepted:
          type: boolean
        candidate_id:
          type: string
        generation:
          type: integer
          minimum: 0
        heldout_score:
          type: [number, "null"]
        parent_id: {}
        program:
          type: string
        rejection_reason: {}
        run_id:
          type: string
        seed_counts:
          type: object
        seed_rewards:
          type: object
        train_score:
          type: [number, "null"]
    CandidatePage:
      type: object
      required: [items, next_cursor]
      additionalProperties: false
      properties:
        items:
          type: array
          maxItems: 200
          items:
            $ref: "#/components/schemas/Candidate"
        next_cursor:
          type: [string, "null"]
    Rollout:
      type: object
      required: [candidate_id, latency_ms, rollout_id, score, task_id, tokens, trajectory]
      additionalProperties: false
      properties:
        candidate_id:
          type: string
        latency_ms:
          type: [integer, "null"]
          minimum: 0
        rollout_id:
          type: string
        score:
          type: [number, "null"]
        task_id:
          type: string
        tokens:
          type: integer
          minimum: 0
        trajectory:
          type: [array, "null"]
          items:
            type: object
    RolloutPage:
      type: object
      required: [items, next_cursor]
      additionalProperties: false
      properties:
        items:
          type: array
          maxItems: 200
          items:
            $ref: "#/components/schemas/Rollout"
        next_cursor:
          type: [string, "null"]
    SeedRewardPage:
      type: object
      required: [items, next_cursor]
      additionalProperties: false
      properties:
        items:
          type: array
          maxItems: 200
          items:
            type: object
        next_cursor:
          type: [string, "null"]
    RunPage:
      type: object
      required: [items, next_cursor]
      additionalProperties: false
      properties:
        items:
          type: array
          maxItems: 200
          items:
            $ref: "#/components/schemas/Run"
        next_cursor:
          type: [string, "null"]
    OptimizerEventPage:
      type: object
      required: [after_sequence, events, log_id, next_sequence, run_id, schema_version, terminal]
      additionalProperties: false
      properties:
        after_sequence:
          type: integer
          minimum: 0
        events:
          type: array
          maxItems: 2000
          items:
            type: object
        log_id:
          type: string
        next_sequence:
          type: integer
          minimum: 0
        run_id:
          type: string
        schema_version:
          type: string
          const: optimizer_event_page.v1
        terminal:
          type: boolean
    CampaignUsage:
      type: object
      required: [campaign_id, cancelled_run_count, cost_usd, failed_run_count, runs,
        terminal_run_count]
      additionalProperties: false
      properties:
        campaign_id:
          type: string
        cancelled_run_count:
          type: integer
          minimum: 0
        cost_usd:
          type: [number, "null"]
        failed_run_count:
          type: integer
          minimum: 0
        runs:
          type: array
          items:
            type: object
            required: [cost_usd, request_id, result, run_id, status, usage]
        terminal_run_count:
          type: integer
          minimum: 0
)yaml";

// The order here is the order of the served text, and a constant missing from this list is missing
// from the document without an error. A new route therefore needs both its constant and an entry
// between kHeader and kComponents; within that span the order changes the bytes served but not the
// meaning, since YAML mapping keys have no order. Repeating an entry would repeat its path key,
// which YAML does not allow in one mapping. The array's length is deduced from the list, so no
// count needs updating, but the deduction requires each entry to have the same type, here
// std::string_view.
constexpr std::array kPieces = {
    kHeader,
    kPathHealth,
    kPathWhoami,
    kPathV1OptimizerCapabilities,
    kPathV1OptimizerStatus,
    kPathOpenapiyaml,
    kPathServiceStop,
    kPathRuns,
    kPathRunsRunid,
    kPathRunsRunidState,
    kPathRunsRunidStats,
    kPathRunsRunidEvents,
    kPathRunsRunidLimits,
    kPathRunsRunidTimings,
    kPathRunsRunidStorage,
    kPathRunsRunidCandidates,
    kPathRunsRunidOptimizerevents,
    kPathRunsRunidCandidateseedrewards,
    kPathRunsRunidRolloutsRolloutid,
    kPathRunsRunidArtifactsName,
    kPathRunsRunidCandidatesCandidateid,
    kPathRunsRunidCandidatesCandidateidRollouts,
    kPathRunsRunidCandidatesCandidateidSeedrewards,
    kPathRunsRunidArtifacts,
    kPathRunsRunidStop,
    kPathRunsRunidCancel,
    kPathRunsRunidPause,
    kPathRunsRunidResume,
    kPathRunsRunidStep,
    kPathRunsRunidCompact,
    kPathRunsRunidWs,
    kPathCampaignsCampaignidUsage,
    kPathWorkspace,
    kPathWorkspaceUsage,
    kPathWorkspaceStorage,
    kPathWorkspacePrune,
    kPathWorkspaceCompact,
    kComponents,
    kReadModelSchemas,
};

}  // namespace

// Returns a view of text that lives until the program's static objects are destroyed, so a caller
// may keep it for the normal life of the service without copying. text_response in http.cpp copies
// it all the same, because an HttpResponse owns its body. Nothing parses or checks the YAML on the
// way: a wrong indentation or a reference to a missing schema would be served as it stands and
// show up only in a client that reads the contract.
std::string_view openapi_document() {
  // The joining runs once, on the first call, and later calls only reuse the result. C++
  // guarantees that the initialisation of a local static is done by one thread while others
  // arriving at the same time wait for it, so simultaneous first requests need no lock here.
  // Should an allocation throw while the text is being built, the static counts as not initialised
  // and the next call tries again from an empty string.
  static const std::string document = [] {
    std::string joined;
    // No separator is added, so each piece has to end with a line break and begin with the
    // indentation of its place in the tree. For example kHeader ends with "paths:" and a line
    // break, and kPathHealth begins with two spaces and "/health:", which makes the route a child
    // of "paths". A piece without its final line break would run its last line into the first line
    // of the next one and damage both.
    for (const std::string_view piece : kPieces) joined += piece;
    return joined;
  }();
  // The string is const and not touched after its initialisation, so several threads can read
  // through their views at once and a view is not invalidated by later calls.
  return document;
}

}  // namespace quarn_gepa::service
