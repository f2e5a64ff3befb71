// The plug-in "suvel.tolvar": its code is the flow and support libraries, linked whole.
