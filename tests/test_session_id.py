"""From a commit to the coding agent's session id."""

import pytest

from gitrepo import BRANCH

CHECKPOINT = "abcdef012345"
LOG_CALL = ["log", "-1", "--format=%(trailers:key=Entire-Checkpoint,valueonly)"]


def show(tail):
    return ["show", f"{BRANCH}:ab/cdef012345/{tail}"]


def test_session_id_is_returned_exactly_as_stored(adapter, repo, recorded_git):
    commit = repo.commit_with_checkpoint(CHECKPOINT)
    repo.write_checkpoint(
        CHECKPOINT, {"0/metadata.json": '{"session_id": "  sess-\u00e9 1\\n"}', "1/metadata.json": "{}"}
    )
    assert adapter.get_agent_session_id_for_commit(commit, repo.path) == "  sess-\u00e9 1\n"
    assert recorded_git() == [LOG_CALL + [commit], show("0/metadata.json")]


def test_session_id_from_index_1(adapter, repo):
    commit = repo.commit_with_checkpoint(CHECKPOINT)
    repo.write_checkpoint(
        CHECKPOINT, {"1/metadata.json": '{"session_id": "s1"}', "metadata.json": '{"n": 1}'}
    )
    assert adapter.get_agent_session_id_for_commit(commit, str(repo.path)) == "s1"


@pytest.mark.parametrize(
    "files",
    [
        {"0/metadata.json": '{"session_id": ""}'},
        {"0/metadata.json": '{"session_id": "   "}'},
        {"0/metadata.json": '{"session_id": "\\n"}'},
        {"0/metadata.json": '{"session_id": "\\u3000\\u2028\\u001c"}'},
        {"0/metadata.json": '{"session_id": 5}'},
        {"0/metadata.json": '{"session_id": true}'},
        {"0/metadata.json": '{"session_id": null}'},
        {"0/metadata.json": '{"session_id": ["s"]}'},
        {"0/metadata.json": '{"session_id": {"id": "s"}}'},
        {"0/metadata.json": '{"model": "m"}'},
        {"0/metadata.json": "{}", "1/metadata.json": '{"session_id": "s1"}'},
        {"0/metadata.json": '["session_id"]', "1/metadata.json": '{"session_id": "s1"}'},
        {"0/metadata.json": '{"model": "m"}', "1/metadata.json": '{"session_id": "s1"}'},
        {"metadata.json": '{"model": "m", "token_usage": {"output_tokens": 1}}'},
    ],
    ids=[
        "empty",
        "spaces",
        "line feed",
        "unicode whitespace",
        "number",
        "true",
        "null",
        "list",
        "object",
        "missing",
        "empty document",
        "array document",
        "index 0 without id",
        "root only",
    ],
)
def test_no_usable_session_id(adapter, repo, files):
    commit = repo.commit_with_checkpoint(CHECKPOINT)
    repo.write_checkpoint(CHECKPOINT, files)
    assert adapter.get_agent_session_id_for_commit(commit, repo.path) is None


def test_missing_trailer_reads_no_metadata(adapter, repo, recorded_git):
    commit = repo.commit("No checkpoint here")
    repo.write_checkpoint(CHECKPOINT, {"0/metadata.json": '{"session_id": "s0"}'})
    assert adapter.get_agent_session_id_for_commit(commit, repo.path) is None
    assert recorded_git() == [LOG_CALL + [commit]]


def test_missing_branch_after_all_metadata_queries(adapter, repo, recorded_git):
    commit = repo.commit_with_checkpoint(CHECKPOINT)
    assert adapter.get_agent_session_id_for_commit(commit, repo.path) is None
    assert recorded_git() == [
        LOG_CALL + [commit],
        show("0/metadata.json"),
        show("1/metadata.json"),
        show("metadata.json"),
    ]


class Recorder:
    """Overrides of the two steps that record how they were called."""

    def __init__(self, entire, checkpoint_id, document):
        calls = self.calls = []

        class Adapter(entire.EntireAdapter):
            def _get_checkpoint_id(self, commit_hash, repo_root):
                calls.append(("trailer", commit_hash, repo_root))
                return checkpoint_id

            def _read_checkpoint_metadata(self, checkpoint_id, repo_root):
                calls.append(("metadata", checkpoint_id, repo_root))
                return document

        self.adapter = Adapter()


def test_overridden_steps_are_used_with_the_arguments_passed_on(entire, recorded_git):
    session_id = "  from-override  "
    recorder = Recorder(entire, "cp-1", {"session_id": session_id})
    root = object()  # never looked at, only handed on
    assert recorder.adapter.get_agent_session_id_for_commit("HEAD", root) is session_id
    assert recorder.calls == [("trailer", "HEAD", root), ("metadata", "cp-1", root)]
    assert recorded_git() == []


@pytest.mark.parametrize(
    "checkpoint_id, document, reads_metadata",
    [
        (None, {"session_id": "s"}, False),
        ("", {"session_id": "s"}, False),
        ("cp", None, True),
        ("cp", {}, True),
        ("cp", [{"session_id": "s"}], True),
        ("cp", "session_id", True),
    ],
    ids=["no id", "empty id", "no document", "empty document", "list document", "text document"],
)
def test_overridden_steps_yielding_nothing(entire, checkpoint_id, document, reads_metadata):
    recorder = Recorder(entire, checkpoint_id, document)
    assert recorder.adapter.get_agent_session_id_for_commit("HEAD", None) is None
    assert [call[0] for call in recorder.calls] == ["trailer", "metadata"][: 1 + reads_metadata]


def test_subclass_still_gets_the_argument_check(entire):
    recorder = Recorder(entire, "cp", {"session_id": "s"})
    with pytest.raises(TypeError, match="Argument 'commit_hash' has incorrect type"):
        recorder.adapter.get_agent_session_id_for_commit(None, None)
    assert recorder.calls == []


def test_real_trailer_with_overridden_metadata(entire, repo):
    commit = repo.commit_with_checkpoint(CHECKPOINT)
    asked = []

    class Adapter(entire.EntireAdapter):
        def _read_checkpoint_metadata(self, checkpoint_id, repo_root):
            asked.append(checkpoint_id)
            return {"session_id": "via-override"}

    assert Adapter().get_agent_session_id_for_commit(commit, repo.path) == "via-override"
    assert asked == [CHECKPOINT]
