package demo

import (
	"fmt"
	"os"
)

// Doc of f.
// Two lines.
func f(a, b int) (int, error) {
	s := `raw
string` /* c
d */ // e
	go func() {
		fmt.Println(s, 'x', "y\n")
	}()
	return a + b, nil
}

var (
	x int // trailing
	y, z = 1, 2
)

type T[P any] struct{ p P }

func (t *T[P]) M() {}
