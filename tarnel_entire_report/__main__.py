"""python -m tarnel_entire_report: the report's command line."""

import sys

from tarnel_entire_report.report import main

sys.exit(main())
