"""The shape of every ``qova`` command: its description, its arguments and
what it runs; the registry lists them with their names and help lines."""

__all__ = ["Command"]


class Command(object):
    """One command of ``qova``.

    A subclass sets ``description`` (the head of ``qova NAME --help``) and
    defines ``add_arguments`` and ``run``; its name and its line in ``qova
    --help`` are the registry's.
    """

    description = None

    def add_arguments(self, parser):
        """Add the command's arguments and options to its ``parser``."""
        raise NotImplementedError

    def run(self, args):
        """Run the command on the parsed ``args``; returns the exit status.

        Bad input raises (ValueError, OSError, ...): ``qova.cli.main``
        reports it in one line.
        """
        raise NotImplementedError

    def add_parser(self, subparsers, entry):
        """Add the command to ``subparsers`` (of ``argparse``) under the name
        and help line of its registry ``entry``; returns its parser, whose
        ``run`` default is this command's."""
        parser = subparsers.add_parser(entry.name, help=entry.help,
                                       description=self.description)
        self.add_arguments(parser)
        parser.add_argument("--traceback", action="store_true",
                            help="on an error, show every frame of the "
                                 "traceback, the package's own too")
        parser.set_defaults(run=self.run)
        return parser
