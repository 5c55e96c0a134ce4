;;; omenix_emacs.el --- what emacs_test.sh asks of the Emacs it runs  -*- lexical-binding: t -*-

;; Loaded into an Emacs daemon with no terminal of its own, which stands in for a GUI
;; Emacs. The test starts buffers and types into them with emacsclient --eval, and reads
;; what they show with `omenix-rows'.

(require 'term)
(require 'shell)

(defun omenix-start-make-term (program)
  "Start PROGRAM itself in a term buffer, as `make-term' does; return the buffer's name."
  (let ((buffer (make-term "omenix" program)))
    (with-current-buffer buffer
      (term-mode)
      (term-char-mode))
    (buffer-name buffer)))

(defun omenix-start-term (shell)
  "Start SHELL in a term buffer, as M-x term does; return the buffer's name."
  (buffer-name (term shell)))

(defun omenix-start-shell (shell)
  "Start SHELL in a shell buffer, as M-x shell does; return the buffer's name."
  (let ((explicit-shell-file-name shell))
    (buffer-name (shell))))

(defun omenix-type (buffer text)
  "Type TEXT and Enter into BUFFER, as a user types there."
  (with-current-buffer buffer
    (if (derived-mode-p 'term-mode)
        (term-send-raw-string (concat text "\r"))
      (goto-char (point-max))
      (insert text)
      (comint-send-input))))

(defun omenix-interrupt (buffer)
  "Press Ctrl+C in BUFFER: in a term buffer, the key goes to the terminal."
  (with-current-buffer buffer
    (if (derived-mode-p 'term-mode)
        (term-send-raw-string "\C-c")
      (comint-interrupt-subjob))))

(defun omenix--face-words (face)
  "What FACE draws, as words: bold, the colour it names, or a face's name. FACE is a
face's name, a plist of attributes, or a list of either; term's plain faces give none."
  (cond
   ((null face) nil)
   ((memq face '(term default)) nil)
   ((eq face 'term-bold) '("bold"))
   ((symbolp face) (list (symbol-name face)))
   ((consp face)
    (let (words)
      (while face
        (let ((item (pop face)))
          (if (keywordp item)
              (let ((value (pop face)))
                (cond
                 ((eq item :inherit) (setq words (append words (omenix--face-words value))))
                 ((and (eq item :foreground) (stringp value)
                       (not (string-prefix-p "unspecified" value)))
                  (setq words (append words (list value))))))
            (setq words (append words (omenix--face-words item))))))
      words))))

(defun omenix-rows (buffer)
  "BUFFER's text, one line a row, each followed by a tab and what its characters are
drawn with: plain, or the words of their faces joined by +; characters drawn differently
in one row are told apart by a | between them."
  (with-current-buffer buffer
    (save-excursion
      (goto-char (point-min))
      ;; Lines whole, not the fields comint makes of prompts and input.
      (let ((inhibit-field-text-motion t) rows)
        (while (not (eobp))
          (let ((end (line-end-position)) kinds)
            (while (< (point) end)
              (let* ((face (or (get-text-property (point) 'font-lock-face)
                               (get-text-property (point) 'face)))
                     (words (delete-dups (omenix--face-words face)))
                     (kind (if words (mapconcat #'identity (sort words #'string<) "+") "plain")))
                (unless (member kind kinds) (setq kinds (append kinds (list kind))))
                (forward-char 1)))
            (push (concat (buffer-substring-no-properties (line-beginning-position) end)
                          "\t" (mapconcat #'identity kinds "|"))
                  rows)
            (forward-line 1)))
        (mapconcat #'identity (nreverse rows) "\n")))))

(defun omenix-bright-black ()
  "The colour a term buffer draws bright black in."
  (face-foreground 'term-color-bright-black nil t))

;;; omenix_emacs.el ends here
