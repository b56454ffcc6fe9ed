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
      summary: Public Run records, newest first, offset-paginated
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
                $ref: "#/components/schemas/Page"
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
      summary: Delete a terminal run's storage and its run request
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "204":
          description: Deleted
        "404":
          $ref: "#/components/responses/Error"
        "409":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /runs/{run_id}/state
constexpr std::string_view kPathRunsRunidState = R"yaml(  /runs/{run_id}/state:
    get:
      operationId: getRunState
      summary: The run state document
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: The run state document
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

// /runs/{run_id}/stats
constexpr std::string_view kPathRunsRunidStats = R"yaml(  /runs/{run_id}/stats:
    get:
      operationId: getRunStats
      summary: Run transition statistics
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: Run transition statistics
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

// /runs/{run_id}/events
constexpr std::string_view kPathRunsRunidEvents = R"yaml(  /runs/{run_id}/events:
    get:
      operationId: getRunEvents
      summary: The run's public events
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
        - name: kind
          in: query
          schema:
            type: string
      responses:
        "200":
          description: The run's public events
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Page"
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
      summary: The run's limit snapshot
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: The run's limit snapshot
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
                $ref: "#/components/schemas/GenericDocument"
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
      summary: The run's candidates
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
      responses:
        "200":
          description: The run's candidates
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Page"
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
      summary: A page of the run's optimizer events
      parameters:
        - $ref: "#/components/parameters/RunId"
        - name: after_sequence
          in: query
          schema:
            type: integer
            minimum: 0
        - name: limit
          in: query
          schema:
            type: integer
            minimum: 0
      responses:
        "200":
          description: A page of the run's optimizer events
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

// /runs/{run_id}/candidate-seed-rewards
constexpr std::string_view kPathRunsRunidCandidateseedrewards = R"yaml(  /runs/{run_id}/candidate-seed-rewards:
    get:
      operationId: listRunSeedRewards
      summary: Per-seed reward rows of the run
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
      responses:
        "200":
          description: Per-seed reward rows of the run
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Page"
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
      summary: One rollout with its events
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/RolloutId"
      responses:
        "200":
          description: One rollout with its events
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

// /runs/{run_id}/artifacts/{name}
constexpr std::string_view kPathRunsRunidArtifactsName = R"yaml(  /runs/{run_id}/artifacts/{name}:
    get:
      operationId: getArtifact
      summary: One artifact file of the run
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/ArtifactName"
      responses:
        "200":
          description: The artifact's bytes
          content:
            application/octet-stream:
              schema:
                type: string
        "404":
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
                $ref: "#/components/schemas/GenericDocument"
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
      summary: The candidate's rollouts
      parameters:
        - $ref: "#/components/parameters/RunId"
        - $ref: "#/components/parameters/CandidateId"
        - $ref: "#/components/parameters/Limit"
        - $ref: "#/components/parameters/Cursor"
      responses:
        "200":
          description: The candidate's rollouts
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Page"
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
      responses:
        "200":
          description: Per-seed reward rows of one candidate
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/Page"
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
      summary: Record the run's result and complete it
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
      parameters:
        - $ref: "#/components/parameters/RunId"
      responses:
        "200":
          description: One worker cycle of a manual-step run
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

// /runs/{run_id}/compact
constexpr std::string_view kPathRunsRunidCompact = R"yaml(  /runs/{run_id}/compact:
    post:
      operationId: compactRun
      summary: Compact a terminal run's storage
      parameters:
        - $ref: "#/components/parameters/RunId"
      requestBody:
        required: false
        content:
          application/json:
            schema:
              $ref: "#/components/schemas/GenericDocument"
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
                $ref: "#/components/schemas/GenericDocument"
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
          description: The workspace summary
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/GenericDocument"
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
                $ref: "#/components/schemas/GenericDocument"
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
      summary: Delete selected terminal runs
      requestBody:
        required: false
        content:
          application/json:
            schema:
              $ref: "#/components/schemas/GenericDocument"
      responses:
        "200":
          description: Delete selected terminal runs
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/GenericDocument"
        "422":
          $ref: "#/components/responses/Error"
        "500":
          $ref: "#/components/responses/Error"
)yaml";

// /workspace/compact
constexpr std::string_view kPathWorkspaceCompact = R"yaml(  /workspace/compact:
    post:
      operationId: compactWorkspace
      summary: Compact the storage of selected runs
      requestBody:
        required: false
        content:
          application/json:
            schema:
              $ref: "#/components/schemas/GenericDocument"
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
      required: [run_id, status]
      properties:
        run_id:
          type: string
        status:
          type: string
          enum: [queued, running, paused, succeeded, failed, cancelled]
    RunRequest:
      type: object
      description: A run submission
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
};

}  // namespace

std::string_view openapi_document() {
  static const std::string document = [] {
    std::string joined;
    for (const std::string_view piece : kPieces) joined += piece;
    return joined;
  }();
  return document;
}

}  // namespace quarn_gepa::service
