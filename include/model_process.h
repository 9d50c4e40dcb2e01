// Runs one offline model on the device: loads it into memory of its own,
// keeps its description, owns one output dataset with a device buffer per
// output, and wraps a caller's buffer as the input of each execution.
#ifndef TQ_MODEL_PROCESS_H
#define TQ_MODEL_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "acl/acl.h"
#include "tq_export.h"

// Statuses: 0 success, -1 failure. Only Execute prints a message.
// AscendCL must be initialised and a device context current on the calling
// thread before any member runs. One thread at a time per object.
class TQ_EXPORT ModelProcess {
public:
    ModelProcess();
    // Runs Unload, DestroyDesc, DestroyInput and DestroyOutput.
    ~ModelProcess();

    // Owns device memory and handles: not copyable.
    ModelProcess(const ModelProcess &) = delete;
    ModelProcess &operator=(const ModelProcess &) = delete;

    /**
     * Load a model file into working and weight memory allocated here.
     *
     * @param modelPath Path of the model file; read by AscendCL, not kept.
     *
     * @return 0 on success (the object owns the memory until Unload);
     *         -1 when a model is already loaded (nothing changes) or a step
     *         fails (what this call allocated is freed again).
     */
    int32_t LoadModelFromFileWithMem(const char *modelPath);

    /**
     * Create and fill the description of the loaded model, replacing any
     * description held before.
     *
     * @return 0 on success; -1 on failure. A description created before the
     *         failing step is kept and released by DestroyDesc or Unload.
     */
    int32_t CreateDesc();
    // Release the description, if any.
    void DestroyDesc();

    /**
     * Create the output dataset, one device buffer per model output, reused
     * by every execution. An output dataset held before is released first.
     *
     * @param outputDims Appended to (never cleared): one list of dims per
     *                   output, in index order.
     *
     * @return 0 on success, also for a model without outputs (empty dataset);
     *         -1 without a description or when a step fails. Buffers already
     *         added and dims already appended stay; DestroyOutput releases
     *         the dataset.
     */
    int32_t CreateOutput(std::vector<std::vector<int32_t>> &outputDims);

    /**
     * Read the dims of every model input.
     *
     * @param inputDims Appended to (never cleared): one list per input.
     *
     * @return 0 on success (nothing appended for a model without inputs);
     *         -1 without a description or when a query fails (lists
     *         appended before stay).
     */
    int32_t GetInputDims(std::vector<std::vector<int32_t>> &inputDims);

    /**
     * Create the input dataset around one caller buffer, releasing one still
     * attached. Nothing is copied.
     *
     * @param inputDataBuffer Device memory owned by the caller, valid until
     *                        DestroyInput.
     * @param bufferSize      Its size in bytes.
     *
     * @return 0 on success; -1 on failure (an empty dataset may be left for
     *         DestroyInput).
     */
    int32_t CreateInput(void *inputDataBuffer, size_t bufferSize);

    /**
     * Append one more caller buffer to the input dataset.
     *
     * @return 0 on success; -1 when its descriptor cannot be created or
     *         the dataset does not take it (the descriptor then stays for
     *         DestroyInput).
     */
    int32_t AddInputBuff(void *inputDataBuffer, size_t bufferSize);

    /**
     * Run the model synchronously on the input dataset.
     *
     * @return 0 on success (the output buffers hold the results); -1 on
     *         failure, after one "[ERROR]  execute model failed, ..." line.
     *         The input dataset stays attached in either case.
     */
    int32_t Execute();

    // Release the input dataset and its descriptors (not the caller's bytes).
    void DestroyInput();
    // Release the output dataset, its descriptors and device buffers.
    void DestroyOutput();
    // Unload the model and free its memory and description. A failing unload
    // leaves everything as it was, so a later call tries again.
    void Unload();

    /**
     * @return The output dataset, still owned by this object; null before
     *         CreateOutput and after DestroyOutput.
     */
    aclmdlDataset *GetModelOutputData();

private:
    bool loaded_;
    uint32_t modelId_;
    void *workMem_;
    size_t workSize_;
    void *weightMem_;
    size_t weightSize_;
    aclmdlDesc *modelDesc_;
    aclmdlDataset *outputDataset_;
    aclmdlDataset *inputDataset_;
    // What this object created, so releasing never depends on dataset
    // queries that may fail (or on an add that failed).
    std::vector<aclDataBuffer *> inputBuffers_;
    std::vector<aclDataBuffer *> outputBuffers_;
    std::vector<void *> outputMem_;
};

#endif
