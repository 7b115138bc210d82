// The subcommands of norvask-admin.
#include <fmt/format.h>

#include "admin/check_index.h"
#include "admin/cli.h"
#include "admin/key.h"
#include "admin/ledger.h"
#include "admin/reindex.h"
#include "admin/request.h"

namespace norvask::admin {
namespace {

// The public forms of a key, one "name: value" line each, as keygen and show-key print them.
void printPublic(std::ostream& out, const AdminKey& key) {
  // Both keygen and showKey print through here, which keeps their output in the same format. A new
  // line added here shows up in both commands.
  out << "pub_key: " << PubKeyText(key) << "\n"
      << "address: " << Address(key.PubKey) << "\n";
}

int keygen(const Args& args, Context& ctx) {
  const std::string& path = args.Get("out");
  AdminKey key = GenerateKey();
  // The file is written before anything is printed, so a public key on the output has a key file
  // behind it. When the write is refused, the new key is dropped and only the error appears.
  if (Status s = WriteKeyFile(path, key); !s) return ctx.Failure(s.error().Message());
  printPublic(ctx.Out(), key);
  return kExitOK;
}

// Prints no more than the public forms, although the whole key has been read. A file that cannot
// be read as a key ends the command with kExitFailure, not as a usage error.
int showKey(const Args& args, Context& ctx) {
  auto key = ReadKeyFile(args.Get("key"));
  if (!key) return ctx.Failure(key.error().Message());
  printPublic(ctx.Out(), *key);
  return kExitOK;
}

// Checks the command line first and touches the key file last. Wrong values therefore end in
// kExitUsage with a pointer to the help, while trouble with the key file or the signing ends in
// kExitFailure.
int signValidator(const Args& args, Context& ctx) {
  auto power = ParseInt64(args.Get("power"));
  // Tests whether a number was parsed, not its value: 0 is a valid power and removes the
  // validator. Text such as "ten" or "10x" stops here.
  if (!power) {
    return ctx.UsageError(fmt::format("--power \"{}\" is not a 64-bit integer", args.Get("power")));
  }
  auto seq = ParseInt64(args.Get("seq"));
  if (!seq) {
    return ctx.UsageError(fmt::format("--seq \"{}\" is not a 64-bit integer", args.Get("seq")));
  }
  const std::string& validator = args.Get("validator-pub-key");
  // Needs both numbers parsed, and comes before the key is read so that a refused value is
  // reported without opening the key file.
  if (Status s = CheckUpdateValidator(validator, *power, *seq); !s) {
    return ctx.UsageError(s.error().Message());
  }
  auto key = ReadKeyFile(args.Get("key"));
  if (!key) return ctx.Failure(key.error().Message());
  // Takes the same three values that were just checked; a change to one of them in between would
  // have to be checked again.
  auto body = UpdateValidatorRequest(*key, validator, *power, *seq);
  if (!body) return ctx.Failure(body.error().Message());
  // Nothing but the body goes to the output stream, so it can be piped straight into the request.
  ctx.Out() << *body << "\n";
  return kExitOK;
}

}  // namespace

// Adding an entry is enough to make a command known to the parser and to both kinds of help.
// Option names here must match the names its run function passes to Args, because Get returns an
// empty string for a name it does not know and no error appears. Line breaks in an option's help
// are indented when printed, whereas a description is printed as it stands and has to be wrapped
// here.
const std::vector<Command>& Commands() {
  // Built on the first call and kept until the program ends, which findCommand's pointers and the
  // reference inside Context depend on. An option written with three fields takes the default
  // kind, Required; others have to name theirs. Figures in the texts are plain copies: the 100000
  // of check-index repeats kFullCompareLimit, and its status 3 repeats kExitDrift, so they have to
  // be changed together.
  static const std::vector<Command> commands = {
      {.name = "keygen",
       .summary = "generate an administrator key pair",
       .description =
           "Generates an Ed25519 key pair for the validator administrator and writes it to FILE,\n"
           "readable by its owner alone; an existing file is never overwritten. Prints the\n"
           "public key, the value of the nodes' [app] validator_admin_pub_key setting, and the\n"
           "administrator's address, which requests carry in their access_token header.",
       .options = {{"out", "FILE", "where to write the new key (must not exist)"}},
       .run = keygen},
      {.name = "show-key",
       .summary = "print the public key and the address of a key file",
       .description = "Prints the public key and the administrator's address of a key file\n"
                      "written by keygen, in keygen's format.",
       .options = {{"key", "FILE", "the administrator's key file"}},
       .run = showKey},
      {.name = "sign-validator",
       .summary = "sign a validator change for POST /v1/admin/update_validator",
       .description =
           "Prints the JSON body of POST /v1/admin/update_validator that sets the voting power\n"
           "of one validator, signed with the administrator's key; power 0 removes the\n"
           "validator. Send it with the administrator's address in the access_token header.\n"
           "Every change needs a sequence number above that of every change applied before,\n"
           "so a request cannot be applied twice.",
       .options = {{"key", "FILE", "the administrator's key file"},
                   {"validator-pub-key", "KEY",
                    "the validator's Ed25519 public key in base64 (pub_key.value of\n"
                    "Tendermint's priv_validator_key.json)"},
                   {"power", "N", "the new voting power; 0 removes the validator"},
                   {"seq", "N", "the sequence number of this change (1 or more)"}},
       .run = signValidator},
      {.name = "reindex",
       .summary = "rebuild a node's search index from its store, while the node runs",
       .description =
           "Reads the schemas and documents of the node's store (a read-only view; the node\n"
           "keeps running and writing), creates each missing index with its schema's mapping\n"
           "and indexes the documents in bulk. Every document carries the version of the\n"
           "moment the view was taken, so a document the node writes meanwhile is never\n"
           "replaced by the older copy; such a document counts as up to date. Progress goes\n"
           "to standard error, a summary to standard output. Exits with status 1 when any\n"
           "document or index was refused; running it again finishes an interrupted run.",
       .options = {{"config", "FILE", "the node's configuration file"},
                   {"schema", "NAME", "only this schema (repeatable); default every schema",
                    OptionKind::Repeated},
                   {"batch", "N", "documents per bulk request (default 1000)",
                    OptionKind::Optional}},
       .run = RunReindex},
      {.name = "check-index",
       .summary = "compare a node's search index with its store",
       .description =
           "Prints, per schema, the number of documents in the node's store and in its index\n"
           "and compares their ids: all of them up to 100000 per schema, a uniform sample\n"
           "beyond. MISSING counts stored documents the index lacks, EXTRA indexed documents\n"
           "the store lacks. Exits with status 0 when every schema is in sync, 3 when any\n"
           "differs, 1 when the check could not be made.",
       .options = {{"config", "FILE", "the node's configuration file"},
                   {"schema", "NAME", "only this schema (repeatable); default every schema",
                    OptionKind::Repeated},
                   {"json", "", "print one JSON document instead of the table",
                    OptionKind::Flag}},
       .run = RunCheckIndex},
      {.name = "state-hash",
       .summary = "recompute a node's application hash from its store",
       .description =
           "Reads every ledger record of the node's store (a read-only view; best with the node\n"
           "stopped), recomputes the application hash of its last block and prints it beside\n"
           "the stored one. A difference means the records are not those the block committed\n"
           "to: a record changed on disk or by a fault. Only for a chain whose genesis chose a\n"
           "state hash. Exits with status 0 when both agree, 3 when they differ, 1 when the\n"
           "check could not be made.",
       .options = {{"config", "FILE", "the node's configuration file"}},
       .run = RunStateHash},
      {.name = "snapshots",
       .summary = "list the snapshots a node keeps for state sync",
       .description = "Lists the complete snapshots under the node's db_path, newest first, with\n"
                      "their height, chunk count, size in bytes and hash.",
       .options = {{"config", "FILE", "the node's configuration file"}},
       .run = RunSnapshots},
  };
  return commands;
}

}  // namespace norvask::admin
