// Validator changes: the "validator" transaction kind. One administrator, known by an Ed25519
// key, signs each change of one validator's voting power; the node records the change and hands
// it to the consensus engine at EndBlock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "abci/application.h"
#include "app/buffer.h"
#include "app/tx.h"

namespace norvask::kvstore {
class DB;
}

namespace norvask::app {

// The consensus engine's bound on one validator's power and on the set's total (the largest
// 64-bit integer divided by 8). Updates beyond it halt the chain, so they are refused here.
inline constexpr int64_t kMaxTotalVotingPower = 1152921504606846975;

// Store key of the highest applied sequence number, in decimal. It starts with no record prefix
// ("_s:", "_d:", "_vt:") and is not "stateKey".
inline constexpr std::string_view kValidatorSeqKey = "validator_seq";

// The administrator whose signature every validator change needs.
struct ValidatorAdmin {
  std::string PubKey;   // the 32 bytes of the Ed25519 key
  std::string Address;  // first 20 bytes of the key's SHA-256 digest, 40 upper-case hex digits
};

// Decodes the administrator's key text: base64 (standard alphabet, padded) of 32 bytes.
Result<ValidatorAdmin> NewValidatorAdmin(std::string_view pubKeyBase64);

// A signed change of one validator's power; power 0 removes the validator.
class ValidatorService : public TxService {
 public:
  Status DeliveryTx(App& app) override;
  std::string GetCreator() const override { return Creator; }
  std::string GetType() const override { return "validator"; }
  void SetCreator(std::string creator) override { Creator = std::move(creator); }
  // Checks the administrator's address and signature, the sequence number, the key and the
  // power. Inside DeliverTx it also sees what earlier changes of the block staged; elsewhere
  // (CheckTx) only the committed store.
  Status Valid(App& app) override;
  Status DecodeBody(std::string_view body, const simdjson::dom::element* parsed) override;
  std::unique_ptr<TxService> New() const override { return std::make_unique<ValidatorService>(); }

  std::string GetSchemaName() const { return {}; }
  // The bytes the administrator signs.
  std::string getBytesForSign() const;

  std::string Creator;
  std::string ValidatorPubKey;  // base64 of the validator's 32-byte Ed25519 key
  int64_t ValidatorPower = 0;
  int64_t SequenceID = 0;
  std::string Signature;  // 64 bytes
};

// Where updateValidator's writes go: to the store at once (InitChain) or staged in the block
// buffer for the commit batch (DeliverTx).
enum class validatorWrites { immediate, staged };

// Records `nv` under EncodeKVStoreValidatorKey of its key: a positive power sets the record, power
// 0 deletes it. Returns whether a record was set or deleted; the removal of a key that has no
// record changes nothing and only logs a warning.
Result<bool> updateValidator(App& app, const abci::pb::ValidatorUpdate& nv, validatorWrites where);

// The stored form of a validator record: the update's protobuf encoding behind its length, written
// as a zigzag varint (the unsigned varint of twice the length).
Result<std::string> EncodeValidatorRecord(const abci::pb::ValidatorUpdate& nv);
Result<abci::pb::ValidatorUpdate> DecodeValidatorRecord(std::string_view value);

// The updates that EndBlock hands to the consensus engine for the block's queued changes: one per
// key, the last delivered, in delivery order. A removal of a key that the committed store does not
// record (added and removed within the block) is left out: the engine does not know the key.
std::vector<abci::pb::ValidatorUpdate> EndBlockValidatorUpdates(const BufferItems& items,
                                                                const kvstore::DB& db);

}  // namespace norvask::app
