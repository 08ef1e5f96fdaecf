"""The history report of tarnel_precommit.agents.entire: what the module reads from a git
repository, commit by commit, by agent session, as text, JSON Lines, CSV or an HTML page."""
